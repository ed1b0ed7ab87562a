// `nuv mcp` driven by the official MCP TypeScript SDK client, the way an agent's host drives it.
// Usage: node mcp_sdk_test.mjs <path to nuv>
// Every server runs in one fresh temporary NUV_HOME; every child process is ended on every path,
// and a hard limit ends the whole run. Prints "N passed, M failed"; exits 1 on any failure.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const HARD_LIMIT_MS = 120_000;

const nuv = process.argv[2];
if (!nuv) {
  console.error('usage: node mcp_sdk_test.mjs <path to nuv>');
  process.exit(2);
}

const home = mkdtempSync(join(tmpdir(), 'nuv-mcp-sdk-'));
const env = { ...process.env, NUV_HOME: home };
delete env.OWL;
delete env.LIVE;

// Every process this script started, so that each can be ended whatever happens.
const children = new Set();

function endChildren() {
  for (const pid of children) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
  children.clear();
}

function cleanUp() {
  endChildren();
  rmSync(home, { recursive: true, force: true });
}

process.on('exit', cleanUp);
const hardLimit = setTimeout(() => {
  console.error(`mcp_sdk: still running after ${HARD_LIMIT_MS} ms; ending every child`);
  console.log(`${passed} passed, ${failed + 1} failed`);
  process.exit(1);
}, HARD_LIMIT_MS);

let passed = 0;
let failed = 0;

function check(name, condition, detail = '') {
  if (condition) {
    passed += 1;
    console.log(`ok   ${name}`);
  } else {
    failed += 1;
    console.log(`FAIL ${name}${detail ? `: ${detail}` : ''}`);
  }
}

function sameJson(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

async function startServer(id) {
  const transport = new StdioClientTransport({
    command: nuv,
    args: id ? ['mcp', '--id', id] : ['mcp'],
    env,
    stderr: 'pipe',
  });
  const client = new Client({ name: 'nuv-sdk-test', version: '1.0.0' });
  await client.connect(transport);
  if (transport.pid) children.add(transport.pid);
  // The SDK validates structuredContent only for tools it has seen listed.
  const { tools } = await client.listTools();
  return { client, transport, tools };
}

async function stopServer(server) {
  const pid = server.transport.pid;
  await server.client.close();
  children.delete(pid);
}

// The result of a tool call; structured content is validated by the SDK against the schema.
function call(server, name, args = {}) {
  return server.client.callTool({ name, arguments: args });
}

// A protocol error (McpError) carries its JSON-RPC code.
async function protocolError(server, name, args) {
  try {
    await call(server, name, args);
    return null;
  } catch (error) {
    return error.code ?? 'no code';
  }
}

function textOf(result) {
  return result.content?.[0]?.text ?? '';
}

async function main() {
  const alice = await startServer('alice');
  const bob = await startServer('bob');
  const nobody = await startServer(null);

  // Handshake and the tool list.
  check('server names itself nuv', alice.client.getServerVersion()?.name === 'nuv');
  check('server offers tools', typeof alice.client.getServerCapabilities()?.tools === 'object');
  const names = alice.tools.map((t) => t.name).sort();
  const expected = ['doctor', 'inbox', 'join', 'leave', 'list', 'ring', 'send', 'whoami'];
  check('tools/list names the eight tools', sameJson(names, expected), names.join(','));
  check(
    'every tool has an output schema',
    alice.tools.every((t) => t.outputSchema?.type === 'object'),
  );
  const readOnly = alice.tools.filter((t) => t.annotations?.readOnlyHint).map((t) => t.name);
  check(
    'read-only hints on doctor, inbox, list, whoami',
    sameJson(readOnly.sort(), ['doctor', 'inbox', 'list', 'whoami']),
    readOnly.join(','),
  );

  // Before anyone joined, a server without an owl id cannot act as one.
  const noId = await call(nobody, 'whoami');
  check(
    'a tool that needs an owl id is a tool error without one',
    noId.isError === true && /--id/.test(textOf(noId)),
    textOf(noId),
  );

  // Presence.
  for (const [server, id] of [
    [alice, 'alice'],
    [bob, 'bob'],
  ]) {
    const joined = await call(server, 'join');
    check(
      `${id} joins live`,
      !joined.isError && sameJson(joined.structuredContent, { owl_id: id, is_live: true }),
      textOf(joined),
    );
  }
  const who = await call(alice, 'whoami');
  check('whoami answers for alice', sameJson(who.structuredContent, { owl_id: 'alice', is_live: true }));
  const listed = await call(alice, 'list', { online_only: true });
  const online = (listed.structuredContent?.online ?? []).map((e) => e.id).sort();
  check('list shows both online', sameJson(online, ['alice', 'bob']), textOf(listed));
  check(
    'text content carries the same outcome',
    sameJson(JSON.parse(textOf(listed)), listed.structuredContent),
  );

  // A message from alice to bob, read once.
  const sent = await call(alice, 'send', { target: 'bob', body: 'hello bob' });
  check(
    'send to a live owl',
    sameJson(sent.structuredContent, { target: 'bob', status: 'sent', queued: false }),
    textOf(sent),
  );
  const peeked = await call(bob, 'inbox', { peek: true });
  const peekedMessages = peeked.structuredContent?.messages ?? [];
  check(
    'peek shows the message and its sender',
    peekedMessages.length === 1 &&
      peekedMessages[0].from === 'alice' &&
      peekedMessages[0].body === 'hello bob',
    textOf(peeked),
  );
  const taken = await call(bob, 'inbox');
  check('inbox takes it', taken.structuredContent?.messages?.length === 1, textOf(taken));
  const again = await call(bob, 'inbox');
  check('taken only once', again.structuredContent?.messages?.length === 0, textOf(again));

  // A waiting inbox wakes up for a message sent while it waits.
  const waiting = call(bob, 'inbox', { wait_seconds: 30 });
  await new Promise((resolve) => setTimeout(resolve, 300));
  await call(alice, 'send', { target: 'bob', body: 'while you wait' });
  const woken = await waiting;
  check(
    'waiting inbox receives a message sent meanwhile',
    woken.structuredContent?.messages?.[0]?.body === 'while you wait',
    textOf(woken),
  );

  await ringWithAnsweringPeer(alice);

  // Results that are not outcomes.
  const anonymous = await call(nobody, 'send', { target: 'bob', body: 'from nobody' });
  check('send from a server without an owl id', anonymous.structuredContent?.status === 'sent');
  const missing = await call(alice, 'send', { target: 'nobody-here', body: 'x' });
  check('send to no perch is an outcome', missing.structuredContent?.status === 'no_perch');
  check('bad arguments are -32602', (await protocolError(alice, 'send', { target: 'bob' })) === -32602);
  check('wrong argument type is -32602', (await protocolError(alice, 'inbox', { limit: 'all' })) === -32602);
  check('unknown tool is -32602', (await protocolError(alice, 'fly', {})) === -32602);
  const doctor = await call(alice, 'doctor');
  check(
    'doctor reports findings',
    Array.isArray(doctor.structuredContent?.checks) && doctor.structuredContent.checks.length > 0,
  );

  const left = await call(bob, 'leave');
  check('bob leaves', sameJson(left.structuredContent, { owl_id: 'bob', is_live: false }), textOf(left));
  const whoBob = await call(bob, 'whoami');
  check('whoami after leave', whoBob.structuredContent?.is_live === false, textOf(whoBob));
  // Every server here is a child of this script, the "agent": with only alice left live, the
  // server without an id acts for her.
  const found = await call(nobody, 'whoami');
  check('without an id, the one owl of the agent process', found.structuredContent?.owl_id === 'alice', textOf(found));

  await call(alice, 'leave');
  for (const server of [alice, bob, nobody]) await stopServer(server);
}

// A peer that listens as carol and answers every ring; alice rings it through her server.
async function ringWithAnsweringPeer(alice) {
  const peer = spawn(nuv, ['listen', '--id', 'carol', '--answer', 'pong'], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  children.add(peer.pid);
  try {
    // The peer is ready once list shows carol online.
    let ready = false;
    for (let i = 0; i < 100 && !ready; i += 1) {
      const listed = await call(alice, 'list', { online_only: true });
      ready = (listed.structuredContent?.online ?? []).some((e) => e.id === 'carol');
      if (!ready) await new Promise((resolve) => setTimeout(resolve, 100));
    }
    check('answering peer is online', ready);
    const rung = await call(alice, 'ring', { target: 'carol', body: 'ping', timeout_seconds: 10 });
    check(
      'ring gets the reply',
      sameJson(rung.structuredContent, { target: 'carol', status: 'sent_and_replied', reply: 'pong' }),
      textOf(rung),
    );
  } finally {
    peer.kill('SIGKILL');
    children.delete(peer.pid);
  }
}

try {
  await main();
} catch (error) {
  failed += 1;
  console.log(`FAIL unexpected error: ${error?.stack ?? error}`);
}
clearTimeout(hardLimit);
endChildren();
console.log(`${passed} passed, ${failed} failed`);
process.exitCode = failed === 0 ? 0 : 1;
