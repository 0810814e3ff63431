// One chat call that the service first refuses with 429, through a client that
// retries once and waits as long as the answer's retry hints ask:
//   node retry.mjs openai|ai plain|stream MODEL
// Prints the final text and the milliseconds the whole call took.
import { createOpenAI } from '@ai-sdk/openai';
import { generateText, streamText } from 'ai';
import OpenAI from 'openai';
import { apiKey, baseURL, print, printError, recordingFetch } from './common.mjs';

const [library, road, model] = process.argv.slice(2);
const stream = road === 'stream';
const messages = [{ role: 'user', content: 'Say hello' }];

async function withOpenAi() {
  const client = new OpenAI({ baseURL, apiKey, maxRetries: 1, timeout: 20000, fetch: recordingFetch });
  if (!stream) return (await client.chat.completions.create({ model, messages })).choices[0].message.content;
  let text = '';
  for await (const chunk of await client.chat.completions.create({ model, messages, stream })) {
    for (const choice of chunk.choices) text += choice.delta?.content ?? '';
  }
  return text;
}

async function withAi() {
  const provider = createOpenAI({ baseURL, apiKey, fetch: recordingFetch });
  const request = { model: provider.chat(model), messages, maxRetries: 1 };
  if (!stream) return (await generateText(request)).text;
  let failure = null;
  const result = streamText({ ...request, onError: ({ error }) => { failure = error; } });
  let text = '';
  for await (const delta of result.textStream) text += delta;
  if (failure) throw failure;
  return text;
}

const started = performance.now();
try {
  const content = library === 'ai' ? await withAi() : await withOpenAi();
  print({ content, elapsed_ms: Math.ceil(performance.now() - started) });
} catch (error) {
  printError(error);
}
