// Browser client for the Velkor Agent's local HTTPS API. A plain ES module: no build step, no
// dependencies; it runs in current browsers and in Node 18 or later (global fetch).

export const DEFAULT_AGENT_URL = 'https://127.0.0.1:57601';
export const API_PREFIX = '/api/v1';

// The codes the agent puts in its error envelopes, by the name of the case.
export const AgentErrorCode = Object.freeze({
  invalidRequest: 1001,
  validationFailed: 1002,
  certificateNotFound: 1004,
  agentTicketMissing: 1501,
  agentTicketInvalid: 1502,
  agentTicketExpired: 1503,
  agentTicketReplayed: 1504,
  agentTicketActionDenied: 1505,
  originMismatch: 1506,
  unknownKeyID: 1507,
  jwksUnavailable: 1508,
  agentTicketBindingMismatch: 1509,
  agentTicketAttemptLimit: 1510,
  jwksCacheInvalid: 1511,
  signingInProgress: 2001,
  pinRequired: 2101,
  wrongPIN: 2102,
  pinLocked: 2103,
  noToken: 2201,
  tokenLocked: 2202,
  unsupportedMechanism: 2301,
  unsupportedKey: 2302,
  pkcs11Error: 3001,
  signingFailed: 3002,
  digestError: 3003,
  agentInitializing: 9001,
  libraryNotFound: 9002,
});

const SIGN_FIELDS = ['challenge_id', 'nonce', 'purpose', 'payload_hash', 'certificate_id', 'pin'];

// Base of every error this client throws; `request` names the call, e.g. "GET /api/v1/health".
export class VelkorAgentError extends Error {
  constructor(message, { request, cause } = {}) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = new.target.name;
    this.request = request;
  }
}

// No answer at all: the agent is not running, its certificate is not trusted by this browser,
// or the browser withheld the reply (a cross-origin refusal looks the same to a page).
export class AgentUnavailableError extends VelkorAgentError {}

// The browser did not let the page reach this computer: Chromium asks the user before a page on
// a public or private address calls a service on loopback, and this site's permission ("Access
// other apps and services on this device") is blocked. `permission` names the permission queried.
export class AgentPermissionError extends AgentUnavailableError {
  constructor(message, { request, cause, permission }) {
    super(message, { request, cause });
    this.permission = permission;
  }
}

// Names under which browsers have published the permission for loopback services, newest first.
const LOOPBACK_PERMISSIONS = ['loopback-network', 'local-network-access'];

// The state of the first permission for loopback services that `permissions` knows, or undefined.
async function loopbackPermission(permissions) {
  if (typeof permissions?.query !== 'function') return undefined;
  for (const name of LOOPBACK_PERMISSIONS) {
    try {
      return { name, state: (await permissions.query({ name })).state };
    } catch {
      // Not a permission this browser knows: try the older name.
    }
  }
  return undefined;
}

// The agent did not answer within the time allowed.
export class AgentTimeoutError extends VelkorAgentError {
  constructor(message, { request, timeoutMs }) {
    super(message, { request });
    this.timeoutMs = timeoutMs;
  }
}

// The agent refused the request: `code` and `message` are those of its error envelope, `status`
// the HTTP status and `data` the envelope's payload when it has one (a wrong PIN carries {}).
export class AgentAPIError extends VelkorAgentError {
  constructor({ code, message, status, data, request }) {
    super(message, { request });
    this.code = code;
    this.status = status;
    if (data !== undefined) this.data = data;
  }
}

// Something answered, but not with a reply of the agent's API.
export class AgentProtocolError extends VelkorAgentError {
  constructor(message, { request, status }) {
    super(message, { request });
    this.status = status;
  }
}

function requireTicket(ticket) {
  if (typeof ticket !== 'string' || ticket === '') {
    throw new TypeError('an agent ticket is required');
  }
  return ticket;
}

const isObject = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);

export class VelkorAgentClient {
  // baseURL: where the agent listens. timeoutMs: limit for every call but sign; signTimeoutMs:
  // for sign, which waits for the token (and behind any other token work). fetch: the fetch
  // function to use (the global one by default). permissions: where to ask, after a failed
  // fetch, whether the browser blocks this page from loopback (navigator.permissions).
  constructor({
    baseURL = DEFAULT_AGENT_URL,
    timeoutMs = 10000,
    signTimeoutMs = 60000,
    fetch: fetchFunction = globalThis.fetch,
    permissions = globalThis.navigator?.permissions,
  } = {}) {
    if (typeof fetchFunction !== 'function') throw new TypeError('fetch is not available');
    this.baseURL = baseURL.replace(/\/+$/, '');
    this.timeoutMs = timeoutMs;
    this.signTimeoutMs = signTimeoutMs;
    this.fetch = fetchFunction;
    this.permissions = permissions;
  }

  // Discovery: {success, version, status} when an agent answers. A failed fetch here means the
  // agent is not running or its certificate is not trusted; the error says so.
  async ping(options = {}) {
    const body = await this.#call('GET', '/ping', options);
    if (!isObject(body) || body.success !== true || typeof body.version !== 'string' ||
        body.status !== 'running') {
      throw new AgentProtocolError('The ping reply is not the agent\'s', {
        request: 'GET /ping',
        status: 200,
      });
    }
    return body;
  }

  // {version, platform, provider, uptime_seconds}
  async health(options = {}) {
    return this.#api('GET', '/health', options);
  }

  // {status: "absent"} or {status: "present"|"locked", label, manufacturer, model, serial, ...}
  async tokenStatus(options = {}) {
    return this.#api('GET', '/token/status', options);
  }

  // The token's signing certificates; `ticket` is an agent ticket for the action "certificates".
  async certificates(ticket, options = {}) {
    const data = await this.#api('GET', '/certificates',
      { ...options, ticket: requireTicket(ticket) });
    if (!Array.isArray(data.certificates)) {
      throw new AgentProtocolError('The certificate list is missing from the reply', {
        request: `GET ${API_PREFIX}/certificates`,
        status: 200,
      });
    }
    return data.certificates;
  }

  // Signs a challenge. `ticket` is an agent ticket for the action "sign"; `request` holds
  // challenge_id, nonce, purpose, payload_hash (as the backend issued them), certificate_id (the
  // `id` of a certificate from certificates()) and pin. Returns {certificate, challenge_id,
  // dtbs_hash, signature, signature_algorithm, signed_at}, to be handed to the backend.
  async sign(ticket, request, options = {}) {
    requireTicket(ticket);
    const body = {};
    for (const field of SIGN_FIELDS) {
      if (typeof request?.[field] !== 'string') throw new TypeError(`${field} must be a string`);
      body[field] = request[field];
    }
    const data = await this.#api('POST', '/sign', {
      timeoutMs: this.signTimeoutMs,
      ...options,
      ticket,
      body,
    });
    for (const field of ['signature', 'certificate', 'challenge_id', 'dtbs_hash']) {
      if (typeof data[field] !== 'string') {
        throw new AgentProtocolError(`The signing reply has no ${field}`, {
          request: `POST ${API_PREFIX}/sign`,
          status: 200,
        });
      }
    }
    return data;
  }

  // An envelope call: the `data` of a success envelope, or AgentAPIError from a failure envelope.
  async #api(method, route, options) {
    const path = API_PREFIX + route;
    const request = `${method} ${path}`;
    const { status, body } = await this.#call(method, path, options, true);
    if (!isObject(body) || typeof body.success !== 'boolean') {
      throw new AgentProtocolError(`The agent's reply to ${request} is not an API envelope`, {
        request,
        status,
      });
    }
    const ok = status >= 200 && status < 300;
    if (!body.success) {
      if (ok || !Number.isInteger(body.code) || typeof body.message !== 'string') {
        throw new AgentProtocolError(`The agent's error reply to ${request} is malformed`, {
          request,
          status,
        });
      }
      throw new AgentAPIError({ code: body.code, message: body.message, status, data: body.data,
        request });
    }
    if (!ok || body.code !== 0 || !isObject(body.data)) {
      throw new AgentProtocolError(`The agent's reply to ${request} is malformed`, {
        request,
        status,
      });
    }
    return body.data;
  }

  // One HTTP exchange with a time limit; returns the parsed JSON body (with the status when
  // `withStatus`). Error replies are parsed too: the caller decides what they mean.
  async #call(method, path, { ticket, body, timeoutMs = this.timeoutMs, signal, requestID } = {},
    withStatus = false) {
    const request = `${method} ${path}`;
    const headers = {};
    if (ticket !== undefined) headers.Authorization = `Bearer ${ticket}`;
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    if (requestID !== undefined) headers['X-Request-ID'] = requestID;

    const controller = new AbortController();
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      controller.abort();
    }, timeoutMs);
    const forwardAbort = () => controller.abort(signal.reason);
    if (signal) {
      if (signal.aborted) forwardAbort();
      else signal.addEventListener('abort', forwardAbort, { once: true });
    }
    let status;
    let text;
    try {
      let response;
      try {
        // Called without a receiver: a browser's fetch refuses to run as a method of another
        // object ("Illegal invocation") and takes the global object for a missing one.
        const fetchFunction = this.fetch;
        response = await fetchFunction(this.baseURL + path, {
          method,
          headers,
          body: body === undefined ? undefined : JSON.stringify(body),
          signal: controller.signal,
          cache: 'no-store',
        });
      } catch (error) {
        if (timedOut || signal?.aborted) throw error;
        const permission = await loopbackPermission(this.permissions);
        if (permission?.state === 'denied' && globalThis.isSecureContext === false) {
          throw new AgentPermissionError(
            `This page cannot reach the Velkor Agent at ${this.baseURL}: it is not served over ` +
            'HTTPS, and the browser lets only secure pages reach services on this computer',
            { request, cause: error, permission: permission.name });
        }
        if (permission?.state === 'denied') {
          throw new AgentPermissionError(
            `This browser does not let the page reach the Velkor Agent at ${this.baseURL}: the ` +
            'site\'s permission to access other apps and services on this device is blocked. ' +
            'Allow it in the site\'s settings (the icon before the address) and reload the page',
            { request, cause: error, permission: permission.name });
        }
        throw new AgentUnavailableError(
          path === '/ping'
            ? `The Velkor Agent is not reachable at ${this.baseURL}: it is not running, or its ` +
              'certificate is not trusted by this browser'
            : `The request ${request} to the Velkor Agent at ${this.baseURL} failed: the agent ` +
              'stopped, or the browser refused its reply',
          { request, cause: error });
      }
      status = response.status;
      text = await response.text();
    } catch (error) {
      if (timedOut) {
        throw new AgentTimeoutError(
          `The Velkor Agent did not answer ${request} within ${timeoutMs} ms`,
          { request, timeoutMs });
      }
      if (signal?.aborted) throw signal.reason;
      if (error instanceof VelkorAgentError) throw error;
      throw new AgentUnavailableError(
        `The reply of the Velkor Agent to ${request} broke off`, { request, cause: error });
    } finally {
      clearTimeout(timer);
      signal?.removeEventListener('abort', forwardAbort);
    }

    let parsed;
    try {
      parsed = JSON.parse(text);
    } catch {
      throw new AgentProtocolError(
        `The reply to ${request} (HTTP ${status}) is not JSON`, { request, status });
    }
    if (!withStatus && (status < 200 || status >= 300)) {
      throw new AgentProtocolError(`The reply to ${request} is HTTP ${status}`,
        { request, status });
    }
    return withStatus ? { status, body: parsed } : parsed;
  }
}
