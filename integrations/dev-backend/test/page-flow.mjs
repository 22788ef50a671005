// What the example page does, run by node against a real agent and backend:
//   node page-flow.mjs <agent URL> <backend URL> <page origin> <PIN>
// Run with NODE_EXTRA_CA_CERTS naming the agent's root, as a browser that trusts it. Node's fetch
// sends no Origin of its own, so each request carries the page's, as a browser's would.
// Prints one JSON object: what the agent answered, and a signing result not yet handed in.
import { AgentAPIError, VelkorAgentClient } from '../../js/velkor-agent.js';

const [agentURL, backendURL, origin, pin] = process.argv.slice(2);
const pageFetch = (url, init = {}) => fetch(url, { ...init, headers: { ...init.headers, Origin: origin } });
const agent = new VelkorAgentClient({ baseURL: agentURL, fetch: pageFetch, signTimeoutMs: 120000 });

async function backend(path, body) {
  const response = await pageFetch(backendURL + path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  const reply = await response.json();
  if (!response.ok) throw new Error(`backend ${path}: ${response.status} ${reply.error}`);
  return reply;
}

const caught = (promise) => promise.then(
  () => null,
  (error) => ({ name: error.name, code: error.code, status: error.status, message: error.message,
    data: error.data, isAPIError: error instanceof AgentAPIError }));

const ping = await agent.ping();
const health = await agent.health();
const token = await agent.tokenStatus();
const challenge = await backend('/api/challenges', { payload: 'Contract 42', purpose: 'pdf_signing' });
const certificates = await agent.certificates(challenge.certificates_ticket);
const certificateID = certificates[0].id;
const { agent_ticket: ticket } = await backend(
  `/api/challenges/${challenge.challenge_id}/sign-ticket`, { certificate_id: certificateID });
const request = {
  challenge_id: challenge.challenge_id,
  nonce: challenge.nonce,
  purpose: challenge.purpose,
  payload_hash: challenge.payload_hash,
  certificate_id: certificateID,
};
// A certificates ticket does not allow signing, and a wrong PIN costs one attempt.
const signWithListTicket = await caught(agent.sign(challenge.certificates_ticket, { ...request, pin }));
const wrongPIN = await caught(agent.sign(ticket, { ...request, pin: `${pin}0` }));
const signed = await agent.sign(ticket, { ...request, pin });
const replayed = await caught(agent.sign(ticket, { ...request, pin }));

console.log(JSON.stringify({
  ping, health, token, certificates, challenge, signWithListTicket, wrongPIN, signed, replayed,
}));
