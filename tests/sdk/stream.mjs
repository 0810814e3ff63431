// One streamed chat call through the official OpenAI client: base URL and key
// from the environment, model and text from the command line, and
// "with-options" as a third argument to ask for usage itself. Prints the text
// that the deltas spell, the usage of the last chunk and the chunk count as
// JSON, or the error the client raised.
import OpenAI from 'openai';

const client = new OpenAI({
  baseURL: process.env.TOLLMARK_BASE_URL,
  apiKey: process.env.TOLLMARK_API_KEY,
  maxRetries: 0,
  timeout: 20000,
});

const request = {
  model: process.argv[2],
  messages: [{ role: 'user', content: process.argv[3] }],
  stream: true,
};
if (process.argv[4] === 'with-options') request.stream_options = { include_usage: true };

try {
  const stream = await client.chat.completions.create(request);
  let content = '';
  let usage = null;
  let chunks = 0;
  for await (const chunk of stream) {
    chunks += 1;
    for (const choice of chunk.choices) content += choice.delta?.content ?? '';
    if (chunk.usage) usage = chunk.usage;
  }
  console.log(JSON.stringify({ content, usage, chunks }));
} catch (error) {
  console.log(JSON.stringify({ status: error.status ?? null, error: String(error.message) }));
}
