// A two-step tool call through the `ai` package and its OpenAI provider, on the
// chat-completions API:
//   node ai.mjs plain|stream MODEL
// A reasoning model (o3-mini, say) gets its system prompt in role "developer".
// The weather tool has no description, which the package then leaves out.
// Prints the final text, the number of steps and every body the client sent.
import { createOpenAI } from '@ai-sdk/openai';
import { generateText, jsonSchema, stepCountIs, streamText, tool } from 'ai';
import { apiKey, baseURL, print, printError, recordingFetch } from './common.mjs';
import { weather, weatherSchema } from './weather.mjs';

const [road, modelName] = process.argv.slice(2);
const provider = createOpenAI({ baseURL, apiKey, fetch: recordingFetch });

const request = {
  model: provider.chat(modelName),
  system: 'Answer in one sentence.',
  prompt: 'What is the weather in Paris?',
  tools: {
    get_weather: tool({ inputSchema: jsonSchema(weatherSchema), strict: true, execute: async (input) => weather(input) }),
  },
  stopWhen: stepCountIs(3),
  maxRetries: 0,
};

try {
  if (road === 'stream') {
    let failure = null;
    const result = streamText({ ...request, onError: ({ error }) => { failure = error; } });
    let text = '';
    for await (const delta of result.textStream) text += delta;
    if (failure) throw failure;
    print({ content: text, steps: (await result.steps).length });
  } else {
    const result = await generateText(request);
    print({ content: result.text, steps: result.steps.length });
  }
} catch (error) {
  printError(error);
}
