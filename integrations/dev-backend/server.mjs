#!/usr/bin/env node
// Development backend for the Velkor Agent: serves the example page, the ticket keys (JWKS),
// challenges and agent tickets, and checks the signatures the page brings back.
// It listens on both loopback addresses (127.0.0.1 and ::1) unless --host names one address.
//   node integrations/dev-backend/server.mjs [--port N] [--host H] [--origin URL]...
//                                            [--rotate-seconds N]
//                                            [--tls-cert FILE --tls-key FILE [--jwks-port N]]
import fs from 'node:fs';
import { parseArgs } from 'node:util';

import { createBackend } from './lib/backend.mjs';

const usage = 'usage: server.mjs [--port N] [--host ADDRESS] [--origin URL]... [--rotate-seconds N]\n'
  + '                 [--tls-cert FILE --tls-key FILE [--jwks-port N]]';

let values;
try {
  ({ values } = parseArgs({
    options: {
      port: { type: 'string', default: process.env.DEV_BACKEND_PORT ?? '8765' },
      host: { type: 'string' },
      origin: { type: 'string', multiple: true, default: [] },
      'rotate-seconds': { type: 'string', default: '3600' },
      'tls-cert': { type: 'string' },
      'tls-key': { type: 'string' },
      'jwks-port': { type: 'string', default: '0' },
      help: { type: 'boolean', default: false },
    },
  }));
} catch (error) {
  console.error(`${error.message}\n${usage}`);
  process.exit(2);
}
if (values.help) {
  console.log(usage);
  process.exit(0);
}
const integer = (text, name) => {
  if (!/^\d+$/.test(text)) {
    console.error(`--${name} must be a whole number\n${usage}`);
    process.exit(2);
  }
  return Number(text);
};

if (Boolean(values['tls-cert']) !== Boolean(values['tls-key'])) {
  console.error(`--tls-cert and --tls-key go together\n${usage}`);
  process.exit(2);
}
let tls;
if (values['tls-cert']) {
  try {
    tls = { cert: fs.readFileSync(values['tls-cert']), key: fs.readFileSync(values['tls-key']) };
  } catch (error) {
    console.error(`cannot read the TLS certificate or key: ${error.message}`);
    process.exit(2);
  }
}

const backend = createBackend({
  host: values.host,
  port: integer(values.port, 'port'),
  origins: values.origin,
  tls,
  jwksPort: integer(values['jwks-port'], 'jwks-port'),
  rotateSeconds: integer(values['rotate-seconds'], 'rotate-seconds'),
  log: (line) => console.log(`${new Date().toISOString()} ${line}`),
});
try {
  await backend.start();
} catch (error) {
  console.error(`dev backend cannot listen on ${values.host ?? '127.0.0.1'}:${values.port}: `
    + error.message);
  process.exit(1);
}
console.log(`Velkor dev backend: open ${backend.pageURL}`);
console.log(`Listening on ${backend.listening.map((address) => `${address}:${backend.port}`)
  .join(' and ')}`);
console.log(`JWKS: ${backend.jwksURL} (key ${backend.keys.current.kid})`);
console.log(`Allowed page origins: ${[...backend.allowedOrigins].join(', ')}`);
console.log(tls
  ? `Start the agent with: VELKOR_JWKS_URL=${backend.jwksURL} scripts/run-agent.sh`
  : `Start the agent with: VELKOR_BACKEND_URL=${backend.url} scripts/run-agent.sh`);

for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, async () => {
    await backend.stop();
    process.exit(0);
  });
}
