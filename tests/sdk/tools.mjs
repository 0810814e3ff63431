// A tool conversation through the official OpenAI client, as a coding tool
// holds it:
//   node tools.mjs loop|run-tools plain|stream MODEL
// "loop" answers the tool call by hand: the assistant message of turn 1 goes
// back unchanged, followed by the tool's result, and turn 2 gives the answer.
// "run-tools" leaves the same loop to the client's runTools helper. Every turn
// carries a single stop string, and a streamed one stream options without
// "include_usage". Prints the final text and every body the client sent.
import OpenAI from 'openai';
import { apiKey, baseURL, print, printError, recordingFetch } from './common.mjs';
import { weather, weatherSchema } from './weather.mjs';

const [mode, road, model] = process.argv.slice(2);
const stream = road === 'stream';
const client = new OpenAI({ baseURL, apiKey, maxRetries: 0, timeout: 20000, fetch: recordingFetch });

const question = { role: 'user', content: 'What is the weather in Paris?' };
const options = stream ? { stop: 'END', stream_options: { include_obfuscation: false } } : { stop: 'END' };
const tools = [{
  type: 'function',
  function: {
    name: 'get_weather',
    description: 'The forecast for a city',
    parameters: weatherSchema,
    strict: true,
  },
}];

async function turn(messages) {
  if (!stream) return (await client.chat.completions.create({ model, messages, tools, ...options })).choices[0].message;
  const events = client.chat.completions.stream({ model, messages, tools, ...options });
  return events.finalMessage();
}

async function byHand() {
  const messages = [question];
  const first = await turn(messages);
  messages.push(first);
  for (const call of first.tool_calls ?? []) {
    messages.push({ role: 'tool', tool_call_id: call.id, content: weather(JSON.parse(call.function.arguments)) });
  }
  const second = await turn(messages);
  return second.content;
}

async function byRunner() {
  const runner = client.chat.completions.runTools({
    model,
    stream,
    ...options,
    messages: [question],
    tools: [{
      type: 'function',
      function: {
        ...tools[0].function,
        function: weather,
        parse: JSON.parse,
      },
    }],
  });
  return runner.finalContent();
}

try {
  const content = mode === 'run-tools' ? await byRunner() : await byHand();
  print({ content });
} catch (error) {
  printError(error);
}
