// Node's built-in HTTP/2 client against the proxy: many concurrent streamed
// chat requests on one connection, then one stream reset mid-answer.
// Usage: node http2_clients.mjs <proxy url> <stream count>
import http2 from 'node:http2';

const [url, countText] = process.argv.slice(2);
const count = Number(countText);
const session = http2.connect(url);
session.on('error', (e) => {
  console.log(`session error: ${e.message}`);
  process.exit(2);
});

const chat = (prompt) => {
  const req = session.request({ ':method': 'POST', ':path': '/v1/chat/completions', 'content-type': 'application/json' });
  req.setEncoding('utf8');
  req.end(JSON.stringify({ model: 'm', stream: true, messages: [{ role: 'user', content: prompt }] }));
  return req;
};

const complete = (prompt) =>
  new Promise((resolve, reject) => {
    const req = chat(prompt);
    let status = 0;
    let data = '';
    req.on('response', (h) => {
      status = h[':status'];
    });
    req.on('data', (c) => {
      data += c;
    });
    req.on('end', () => resolve({ status, data }));
    req.on('error', reject);
  });

const results = await Promise.all(Array.from({ length: count }, (_, i) => complete(`prompt ${i}`)));
const whole = results.filter(
  (r) => r.status === 200 && r.data.startsWith(': pellacore bootstrap stream\n\n') && r.data.includes('data: [DONE]'),
).length;
console.log(`completed ${whole} of ${count}`);

// Reset as soon as the first event of the answer has arrived.
await new Promise((resolve) => {
  const req = chat('hold me');
  let data = '';
  req.on('data', (c) => {
    data += c;
    if (data.includes('hello') && !req.closed) req.close(http2.constants.NGHTTP2_CANCEL);
  });
  req.on('error', () => {});
  req.on('close', () => {
    console.log(`reset with code ${req.rstCode} after the first event: ${data.includes('hello')}`);
    resolve();
  });
});
session.close();
