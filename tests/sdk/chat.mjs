// One plain chat call through the official OpenAI client, as a coding tool
// makes it: base URL and key from the environment, model and text from the
// command line. Prints what the client read, or the error it raised, as JSON.
import OpenAI from 'openai';

const client = new OpenAI({
  baseURL: process.env.TOLLMARK_BASE_URL,
  apiKey: process.env.TOLLMARK_API_KEY,
  maxRetries: 0,
  timeout: 20000,
});

try {
  const completion = await client.chat.completions.create({
    model: process.argv[2],
    messages: [{ role: 'user', content: process.argv[3] }],
  });
  console.log(JSON.stringify({
    content: completion.choices[0].message.content,
    usage: completion.usage,
  }));
} catch (error) {
  console.log(JSON.stringify({ status: error.status ?? null, error: error.error ?? null }));
}
