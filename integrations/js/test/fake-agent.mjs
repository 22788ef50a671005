// A stand-in for the agent: a loopback HTTP (or HTTPS) server whose replies each test sets, and
// which records what the client sent.
import http from 'node:http';
import https from 'node:https';

export class FakeAgent {
  // tls: {key, cert} to serve HTTPS with that identity.
  constructor(tls) {
    this.requests = [];
    this.handler = (request, response) => this.json(response, 404, {
      code: 1001, success: false, message: 'Unknown endpoint',
    });
    const listener = (request, response) => {
      const chunks = [];
      request.on('data', (chunk) => chunks.push(chunk));
      request.on('end', () => {
        this.requests.push({
          method: request.method,
          url: request.url,
          headers: request.headers,
          body: Buffer.concat(chunks).toString('utf8'),
        });
        this.handler(request, response);
      });
    };
    this.server = tls ? https.createServer(tls, listener) : http.createServer(listener);
    this.scheme = tls ? 'https' : 'http';
  }

  async start() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.url = `${this.scheme}://127.0.0.1:${this.server.address().port}`;
    return this;
  }

  async stop() {
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }

  // Every request gets this status and body (a string as is, anything else as JSON).
  reply(status, body) {
    this.handler = (request, response) => this.json(response, status, body);
  }

  json(response, status, body) {
    response.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8' });
    response.end(typeof body === 'string' ? body : JSON.stringify(body));
  }
}

// An address where nothing listens: a port bound a moment ago and released.
export async function closedURL() {
  const server = http.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return `https://127.0.0.1:${port}`;
}
