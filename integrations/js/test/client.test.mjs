import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';

import {
  AgentAPIError, AgentErrorCode, AgentPermissionError, AgentProtocolError, AgentTimeoutError,
  AgentUnavailableError,
  VelkorAgentClient, VelkorAgentError,
} from '../velkor-agent.js';
import { FakeAgent, closedURL } from './fake-agent.mjs';

const TICKET = 'header.payload.signature';
const SIGN_REQUEST = {
  challenge_id: '5f0c2d5e-8b1a-4c47-9d0e-3a6f2b7c9e14',
  nonce: 'ab'.repeat(32),
  purpose: 'pdf_signing',
  payload_hash: 'cd'.repeat(32),
  certificate_id: 'ef'.repeat(32),
  pin: '123456',
};
const SIGN_DATA = {
  certificate: 'MIIB', challenge_id: SIGN_REQUEST.challenge_id, dtbs_hash: '00'.repeat(32),
  signature: 'AAAA', signature_algorithm: 'SHA256withRSA', signed_at: 1797328289,
};
const success = (data) => ({ code: 0, data, message: 'ok', success: true });

// Each call of the client, with its method and path on the wire.
const CALLS = {
  ping: { run: (client) => client.ping(), request: 'GET /ping' },
  health: { run: (client) => client.health(), request: 'GET /api/v1/health' },
  tokenStatus: { run: (client) => client.tokenStatus(), request: 'GET /api/v1/token/status' },
  certificates: {
    run: (client) => client.certificates(TICKET),
    request: 'GET /api/v1/certificates',
  },
  sign: { run: (client) => client.sign(TICKET, SIGN_REQUEST), request: 'POST /api/v1/sign' },
};

let agent;
before(async () => {
  agent = await new FakeAgent().start();
});
after(() => agent.stop());
beforeEach(() => {
  agent.requests = [];
});

describe('replies of a working agent', () => {
  test('ping, health, token status, certificates and sign return the payloads', async () => {
    const client = new VelkorAgentClient({ baseURL: `${agent.url}/` });
    const ping = { status: 'running', success: true, version: '1.0.3' };
    agent.reply(200, ping);
    assert.deepEqual(await client.ping(), ping);

    const health = { platform: 'linux', provider: 'SoftHSM demo', uptime_seconds: 4, version: '1.0.3' };
    agent.reply(200, success(health));
    assert.deepEqual(await client.health(), health);

    agent.reply(200, success({ status: 'absent' }));
    assert.deepEqual(await client.tokenStatus(), { status: 'absent' });

    const certificate = { id: 'ef'.repeat(32), subject: 'CN=Demo' };
    agent.reply(200, success({ certificates: [certificate] }));
    assert.deepEqual(await client.certificates(TICKET), [certificate]);

    agent.reply(200, success(SIGN_DATA));
    assert.deepEqual(await client.sign(TICKET, SIGN_REQUEST), SIGN_DATA);

    assert.deepEqual(agent.requests.map((r) => `${r.method} ${r.url}`),
      Object.values(CALLS).map((call) => call.request));
  });

  test('protected calls carry the ticket; sign sends exactly the six fields as JSON', async () => {
    const client = new VelkorAgentClient({ baseURL: agent.url });
    agent.reply(200, success({ certificates: [] }));
    await client.certificates(TICKET, { requestID: 'r-1' });
    agent.reply(200, success(SIGN_DATA));
    await client.sign(TICKET, { ...SIGN_REQUEST, certificates_ticket: 'other', extra: 1 });

    const [list, sign] = agent.requests;
    assert.equal(list.headers.authorization, `Bearer ${TICKET}`);
    assert.equal(list.headers['x-request-id'], 'r-1');
    assert.equal(list.body, '');
    assert.equal(sign.headers.authorization, `Bearer ${TICKET}`);
    assert.match(sign.headers['content-type'], /^application\/json/);
    assert.deepEqual(JSON.parse(sign.body), SIGN_REQUEST);
    assert.deepEqual(Object.keys(JSON.parse(sign.body)),
      ['challenge_id', 'nonce', 'purpose', 'payload_hash', 'certificate_id', 'pin']);
  });

  test('a sign request missing a field or a ticket is refused before anything is sent', async () => {
    const client = new VelkorAgentClient({ baseURL: agent.url });
    for (const field of Object.keys(SIGN_REQUEST)) {
      const request = { ...SIGN_REQUEST };
      delete request[field];
      await assert.rejects(client.sign(TICKET, request), { name: 'TypeError', message: `${field} must be a string` });
    }
    await assert.rejects(client.sign('', SIGN_REQUEST), { name: 'TypeError' });
    await assert.rejects(client.certificates(undefined), { name: 'TypeError' });
    assert.equal(agent.requests.length, 0);
  });
});

describe('error envelopes', () => {
  const cases = [
    { call: 'certificates', status: 401, code: 1501, message: 'agent_ticket is required' },
    { call: 'certificates', status: 403, code: 1506, message: 'Origin does not match agent_ticket origin' },
    { call: 'sign', status: 401, code: 2102, message: 'PIN incorrect', data: {} },
    { call: 'sign', status: 409, code: 2001, message: 'Another signing operation is already in progress' },
    { call: 'sign', status: 403, code: 1510, message: 'agent_ticket sign attempt limit reached' },
    { call: 'tokenStatus', status: 503, code: 9001, message: 'Agent is initializing' },
    { call: 'health', status: 404, code: 1001, message: 'Unknown endpoint' },
    { call: 'sign', status: 500, code: 3002, message: 'Failed to encode response' },
    { call: 'certificates', status: 503, code: 1508, message: 'jwks fetch failed' },
  ];
  for (const { call, status, code, message, data } of cases) {
    test(`${call}: HTTP ${status}, code ${code}`, async () => {
      const envelope = { code, success: false, message, ...(data && { data }) };
      agent.reply(status, envelope);
      const client = new VelkorAgentClient({ baseURL: agent.url });
      const error = await CALLS[call].run(client).then(() => assert.fail('no error'), (e) => e);
      assert.ok(error instanceof AgentAPIError);
      assert.ok(error instanceof VelkorAgentError);
      assert.equal(error.name, 'AgentAPIError');
      assert.equal(error.code, code);
      assert.equal(error.message, message);
      assert.equal(error.status, status);
      assert.equal(error.request, CALLS[call].request);
      assert.deepEqual(error.data, data);
    });
  }

  test('the named codes are the agent\'s', () => {
    assert.equal(AgentErrorCode.wrongPIN, 2102);
    assert.equal(AgentErrorCode.agentTicketReplayed, 1504);
    assert.equal(AgentErrorCode.originMismatch, 1506);
    assert.equal(AgentErrorCode.agentInitializing, 9001);
    assert.equal(new Set(Object.values(AgentErrorCode)).size, Object.keys(AgentErrorCode).length);
  });
});

describe('malformed replies', () => {
  const cases = [
    { name: 'a body that is not JSON', call: 'health', status: 200, body: 'agent healthy' },
    { name: 'a JSON array', call: 'health', status: 200, body: [] },
    { name: 'a success envelope without data', call: 'health', status: 200,
      body: { code: 0, message: 'agent healthy', success: true } },
    { name: 'a success envelope with an error status', call: 'tokenStatus', status: 500,
      body: success({ status: 'absent' }) },
    { name: 'an error envelope with status 200', call: 'health', status: 200,
      body: { code: 1001, success: false, message: 'Unknown endpoint' } },
    { name: 'an error envelope without a code', call: 'sign', status: 500,
      body: { success: false, message: 'broken' } },
    { name: 'an error envelope without a message', call: 'sign', status: 401,
      body: { code: 2102, success: false } },
    { name: 'an HTML error page', call: 'certificates', status: 502, body: '<html>Bad gateway</html>' },
    { name: 'an empty body', call: 'health', status: 431, body: '' },
    { name: 'a ping without a version', call: 'ping', status: 200, body: { success: true, status: 'running' } },
    { name: 'a ping that is an error envelope', call: 'ping', status: 404,
      body: { code: 1001, success: false, message: 'Unknown endpoint' } },
    { name: 'a certificate list without certificates', call: 'certificates', status: 200,
      body: success({}) },
    { name: 'a signing reply without a signature', call: 'sign', status: 200,
      body: success({ ...SIGN_DATA, signature: undefined }) },
  ];
  for (const { name, call, status, body } of cases) {
    test(`${call}: ${name}`, async () => {
      agent.reply(status, body);
      const client = new VelkorAgentClient({ baseURL: agent.url });
      const error = await CALLS[call].run(client).then(() => assert.fail('no error'), (e) => e);
      assert.ok(error instanceof AgentProtocolError, `${error.name}: ${error.message}`);
      assert.equal(error.status, status);
      assert.equal(error.request, CALLS[call].request);
    });
  }
});

describe('no agent', () => {
  test('nothing listening: the ping names the two likely causes', async () => {
    const client = new VelkorAgentClient({ baseURL: await closedURL() });
    const error = await client.ping().then(() => assert.fail('no error'), (e) => e);
    assert.ok(error instanceof AgentUnavailableError);
    assert.match(error.message, /not reachable at https:\/\/127\.0\.0\.1:\d+: it is not running, or its certificate is not trusted/);
    assert.ok(error.cause instanceof TypeError, 'the failed fetch is kept as the cause');
    const other = await client.health().then(() => assert.fail('no error'), (e) => e);
    assert.ok(other instanceof AgentUnavailableError);
    assert.match(other.message, /GET \/api\/v1\/health .* failed/);
  });

  // The browser's permission store, as far as the client reads it: states by permission name;
  // a name it does not know is refused as the browsers do.
  const permissionStore = (states) => ({
    async query({ name }) {
      if (!(name in states)) throw new TypeError(`'${name}' is not a valid permission name`);
      return { state: states[name] };
    },
  });
  const permissionCases = [
    { states: { 'loopback-network': 'denied' }, permission: 'loopback-network' },
    { states: { 'local-network-access': 'denied' }, permission: 'local-network-access' },
    { states: { 'loopback-network': 'denied', 'local-network-access': 'granted' },
      permission: 'loopback-network' },
    { states: { 'loopback-network': 'granted', 'local-network-access': 'denied' } },
    { states: { 'loopback-network': 'prompt' } },
    { states: {} },
  ];
  for (const { states, permission } of permissionCases) {
    test(`a failed fetch with the loopback permissions ${JSON.stringify(states)}: ${
      permission ? 'the blocked permission' : 'not a permission matter'}`, async () => {
      const client = new VelkorAgentClient({
        baseURL: await closedURL(), permissions: permissionStore(states),
      });
      const error = await client.ping().then(() => assert.fail('no error'), (e) => e);
      assert.ok(error instanceof AgentUnavailableError, 'still an unreachable agent to older handlers');
      assert.ok(error.cause instanceof TypeError, 'the failed fetch is kept as the cause');
      if (permission) {
        assert.ok(error instanceof AgentPermissionError, error.message);
        assert.equal(error.permission, permission);
        assert.match(error.message, /permission to access other apps and services on this device is blocked/);
        assert.equal(error.request, 'GET /ping');
      } else {
        assert.equal(error.name, 'AgentUnavailableError', error.message);
        assert.match(error.message, /it is not running, or its certificate is not trusted/);
      }
    });
  }

  test('a certificate the client does not trust: the same failed ping', async () => {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'velkor-client-'));
    try {
      execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256',
        '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
        '-keyout', path.join(folder, 'key.pem'), '-out', path.join(folder, 'cert.pem')],
      { stdio: 'ignore' });
      const untrusted = await new FakeAgent({
        key: fs.readFileSync(path.join(folder, 'key.pem')),
        cert: fs.readFileSync(path.join(folder, 'cert.pem')),
      }).start();
      try {
        untrusted.reply(200, { status: 'running', success: true, version: '1.0.3' });
        const client = new VelkorAgentClient({ baseURL: untrusted.url });
        const error = await client.ping().then(() => assert.fail('no error'), (e) => e);
        assert.ok(error instanceof AgentUnavailableError);
        assert.match(error.message, /certificate is not trusted/);
        assert.equal(untrusted.requests.length, 0, 'no request got through the handshake');
      } finally {
        await untrusted.stop();
      }
    } finally {
      fs.rmSync(folder, { recursive: true, force: true });
    }
  });

  test('a reply that breaks off in the body', async () => {
    agent.handler = (request, response) => {
      response.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': '200' });
      response.write('{"code":0,');
      setImmediate(() => response.destroy());
    };
    const client = new VelkorAgentClient({ baseURL: agent.url });
    const error = await client.health().then(() => assert.fail('no error'), (e) => e);
    assert.ok(error instanceof AgentUnavailableError, `${error.name}: ${error.message}`);
    assert.match(error.message, /broke off/);
  });
});

describe('time limits', () => {
  const stall = () => {
    agent.handler = () => {};  // never answers
  };
  const cases = [
    { name: 'a ping that gets no answer', call: 'ping', options: { timeoutMs: 100 }, expect: 100 },
    { name: 'health uses the general limit', call: 'health', options: { timeoutMs: 80, signTimeoutMs: 60000 }, expect: 80 },
    { name: 'sign uses its own limit', call: 'sign', options: { timeoutMs: 60000, signTimeoutMs: 90 }, expect: 90 },
  ];
  for (const { name, call, options, expect } of cases) {
    test(name, async () => {
      stall();
      const client = new VelkorAgentClient({ baseURL: agent.url, ...options });
      const error = await CALLS[call].run(client).then(() => assert.fail('no error'), (e) => e);
      assert.ok(error instanceof AgentTimeoutError, `${error.name}: ${error.message}`);
      assert.equal(error.timeoutMs, expect);
      assert.equal(error.request, CALLS[call].request);
      assert.match(error.message, new RegExp(`did not answer ${CALLS[call].request} within ${expect} ms`));
    });
  }

  test('a limit given to one call wins over the client\'s', async () => {
    stall();
    const client = new VelkorAgentClient({ baseURL: agent.url, timeoutMs: 60000 });
    const error = await client.tokenStatus({ timeoutMs: 70 }).then(() => assert.fail('no error'), (e) => e);
    assert.ok(error instanceof AgentTimeoutError);
    assert.equal(error.timeoutMs, 70);
  });

  test('headers arrive but the body stalls', async () => {
    agent.handler = (request, response) => {
      response.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': '100' });
      response.write('{"code":0');
    };
    const client = new VelkorAgentClient({ baseURL: agent.url, timeoutMs: 100 });
    const error = await client.health().then(() => assert.fail('no error'), (e) => e);
    assert.ok(error instanceof AgentTimeoutError, `${error.name}: ${error.message}`);
  });

  test('the caller\'s own abort ends the call with the caller\'s reason', async () => {
    stall();
    const client = new VelkorAgentClient({ baseURL: agent.url, timeoutMs: 60000 });
    const controller = new AbortController();
    const reason = new Error('page closed the dialog');
    const pending = client.sign(TICKET, SIGN_REQUEST, { signal: controller.signal });
    controller.abort(reason);
    await assert.rejects(pending, (error) => error === reason);

    const already = new AbortController();
    already.abort(reason);
    await assert.rejects(client.ping({ signal: already.signal }), (error) => error === reason);
  });
});
