// Fake HTTP services on 127.0.0.1 for the endpoints the daemon calls: a
// route table of handlers, every request recorded. Nothing leaves the host.
import http from 'node:http';

// routes: { 'GET /path': (req, body) => ({ status, headers, json | text }) }.
// A route key without a method matches any. Unknown paths answer 404.
export async function startFake(routes) {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      requests.push({ method: req.method, path: url.pathname, query: url.searchParams, headers: req.headers, body });
      const handler = routes[`${req.method} ${url.pathname}`] ?? routes[url.pathname];
      const answer = handler ? handler({ url, headers: req.headers, body }) : { status: 404, json: { error: 'not found' } };
      const headers = { ...(answer.headers ?? {}) };
      let payload = answer.text ?? '';
      if (answer.json !== undefined) {
        payload = JSON.stringify(answer.json);
        headers['content-type'] ??= 'application/json';
      }
      res.writeHead(answer.status ?? 200, headers);
      res.end(payload);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(resolve);
      }),
  };
}
