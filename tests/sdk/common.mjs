// What the scripts share: where the proxy is, a fetch that keeps the exact body
// of every request the client library sends (so that a test can compare it
// with what the service behind the proxy received), and the one JSON line each
// script prints.

export const baseURL = process.env.TOLLMARK_BASE_URL;
export const apiKey = process.env.TOLLMARK_API_KEY;

export const sent = [];

export async function recordingFetch(url, init) {
  sent.push(typeof init?.body === 'string' ? init.body : null);
  return fetch(url, init);
}

export function print(result) {
  console.log(JSON.stringify({ ...result, sent }));
}

export function printError(error) {
  console.log(JSON.stringify({
    status: error.status ?? error.statusCode ?? null,
    error: String(error.message),
    sent,
  }));
}
