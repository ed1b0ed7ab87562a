// `nuv mcp` driven by the official MCP TypeScript SDK client, the way an agent's host drives it.
// Usage: node mcp_sdk_test.mjs <path to nuv>
// Every server runs in one fresh temporary NUV_HOME; every child process is ended on every path,
// and a hard limit ends the whole run. Prints "N passed, M failed"; exits 1 on any failure.
import { spawn } from 'node:child_process';
import { setMaxListeners } from 'node:events';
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

async function startServer(id, extraEnv = {}) {
  const transport = new StdioClientTransport({
    command: nuv,
    args: id ? ['mcp', '--id', id] : ['mcp'],
    env: { ...env, ...extraEnv },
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

// Runs `nuv args...` to its end; its exit code.
function run(args) {
  return new Promise((resolve) => {
    const child = spawn(nuv, args, { env, stdio: 'ignore' });
    children.add(child.pid);
    child.on('exit', (code) => {
      children.delete(child.pid);
      resolve(code);
    });
  });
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
  const expected = [
    'claim', 'doctor', 'inbox', 'join', 'leave', 'list', 'receipts', 'release', 'reservations',
    'reserve', 'ring', 'send', 'unclaim', 'whoami',
  ];
  check('tools/list names the fourteen tools', sameJson(names, expected), names.join(','));
  check(
    'every tool has an output schema',
    alice.tools.every((t) => t.outputSchema?.type === 'object'),
  );
  // inbox takes messages unless it peeks: not read-only.
  const readOnly = alice.tools.filter((t) => t.annotations?.readOnlyHint).map((t) => t.name);
  check(
    'read-only hints on doctor, list, receipts, reservations, whoami',
    sameJson(readOnly.sort(), ['doctor', 'list', 'receipts', 'reservations', 'whoami']),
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
  const unread = await call(alice, 'receipts');
  const unreadMessages = unread.structuredContent?.messages ?? [];
  check(
    'receipts: sent and not yet read',
    unreadMessages.length === 1 && unreadMessages[0].to === 'bob' &&
      unreadMessages[0].read === false && unreadMessages[0].read_at === null,
    textOf(unread),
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
  const read = await call(alice, 'receipts', { key: unreadMessages[0]?.key });
  const readMessages = read.structuredContent?.messages ?? [];
  check(
    'receipts: read, with the time it was taken',
    readMessages.length === 1 && readMessages[0].read === true &&
      Number.isInteger(readMessages[0].read_at) &&
      readMessages[0].read_at >= readMessages[0].created_at,
    textOf(read),
  );

  // A waiting inbox wakes up for a message sent while it waits; meanwhile the same server
  // answers a ping.
  const waiting = call(bob, 'inbox', { wait_seconds: 30 });
  let waitEnded = false;
  waiting.then(
    () => { waitEnded = true; },
    () => { waitEnded = true; },
  );
  await new Promise((resolve) => setTimeout(resolve, 300));
  const pinged = await bob.client.ping().then(() => true, (error) => String(error));
  check('a ping is answered while an inbox waits', pinged === true && !waitEnded, String(pinged));
  await call(alice, 'send', { target: 'bob', body: 'while you wait' });
  const woken = await waiting;
  check(
    'waiting inbox receives a message sent meanwhile',
    woken.structuredContent?.messages?.[0]?.body === 'while you wait',
    textOf(woken),
  );

  await ringWithAnsweringPeers(alice, bob);

  await longWaits(alice);

  await cancelledRing(alice, bob);

  // Results that are not outcomes.
  const anonymous = await call(nobody, 'send', { target: 'bob', body: 'from nobody' });
  check('send from a server without an owl id', anonymous.structuredContent?.status === 'sent');
  const missing = await call(alice, 'send', { target: 'nobody-here', body: 'x' });
  check(
    'send to no perch is a tool error with its outcome',
    missing.isError === true && missing.structuredContent?.status === 'no_perch',
    JSON.stringify(missing),
  );
  // The SDK speaks 2025-11-25, where arguments that break a tool's schema are tool errors.
  const badArguments = await call(alice, 'send', { target: 'bob' });
  check(
    'bad arguments are a tool error',
    badArguments.isError === true && /body/.test(textOf(badArguments)),
    textOf(badArguments),
  );
  const wrongType = await call(alice, 'inbox', { limit: 'all' });
  check('wrong argument type is a tool error', wrongType.isError === true, textOf(wrongType));
  check('unknown tool is -32602', (await protocolError(alice, 'fly', {})) === -32602);
  const doctor = await call(alice, 'doctor');
  check(
    'doctor reports findings',
    Array.isArray(doctor.structuredContent?.checks) && doctor.structuredContent.checks.length > 0,
  );

  // Reservations: alice holds a file, bob is refused and sees who holds it, alice releases.
  const file = `${home}/reserved.txt`;
  const held = await call(alice, 'reserve', { paths: [file], reason: 'sdk test' });
  check('alice reserves a file', held.structuredContent?.granted?.length === 1, textOf(held));
  const refused = await call(bob, 'reserve', { paths: [file] });
  check(
    'bob is refused, naming alice',
    refused.isError === true && refused.structuredContent?.conflicts?.[0]?.holder === 'alice',
    textOf(refused),
  );
  const listing = await call(bob, 'reservations', {});
  check('reservations lists it', listing.structuredContent?.reservations?.length === 1, textOf(listing));
  const freed = await call(alice, 'release', { all: true });
  check('alice releases it', freed.structuredContent?.released?.length === 1, textOf(freed));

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

// A wait longer than the client's request timeout holds when the client resets that timeout
// on progress (the server's progress interval is made short here: 200 ms against a 1 s
// timeout, where a real client has 10 s against 60 s). Sixteen waits leave a list answered.
async function longWaits(alice) {
  const dave = await startServer('dave', { NUV_MCP_PROGRESS_SECONDS: '0.2' });
  try {
    await call(dave, 'join');
    let progress = 0;
    const waiting = dave.client.callTool(
      { name: 'inbox', arguments: { wait_seconds: 20 } },
      undefined,
      { timeout: 1000, resetTimeoutOnProgress: true, onprogress: () => { progress += 1; } },
    );
    await new Promise((resolve) => setTimeout(resolve, 3000));
    await call(alice, 'send', { target: 'dave', body: 'after three timeouts' });
    const got = await waiting.then((r) => r, (error) => ({ error: String(error) }));
    check(
      'a wait past the request timeout holds with progress',
      got.structuredContent?.messages?.[0]?.body === 'after three timeouts' && progress >= 5,
      `${JSON.stringify(got)}; ${progress} progress notifications`,
    );

    const controller = new AbortController();
    setMaxListeners(32, controller.signal); // one listener per wait
    const waits = [];
    for (let i = 0; i < 16; i += 1) {
      waits.push(
        dave.client
          .callTool({ name: 'inbox', arguments: { wait_seconds: 60 } }, undefined, {
            signal: controller.signal,
            timeout: 90_000,
          })
          .then(() => 'answered', () => 'ended'),
      );
    }
    let settled = 0;
    for (const w of waits) w.then(() => { settled += 1; });
    await new Promise((resolve) => setTimeout(resolve, 300));
    const listed = await call(dave, 'list');
    check(
      'a list is answered while 16 waits run',
      Array.isArray(listed.structuredContent?.online) && settled === 0,
      `${settled} waits ended first; ${textOf(listed)}`,
    );
    controller.abort();
    const ends = await Promise.all(waits);
    check('the 16 waits end when cancelled', ends.every((e) => e === 'ended'), ends.join(','));
    await call(dave, 'leave');
  } finally {
    await stopServer(dave);
  }
}

// Ringing waits for the answer to come back into the asker's inbox. Bob answers through his
// own server; carol is a `nuv listen` process (the question reaches her over TCP) for which
// this script answers with `nuv send --reply-to`.
async function ringWithAnsweringPeers(alice, bob) {
  const toBob = call(alice, 'ring', { target: 'bob', body: 'ping bob', timeout_seconds: 30 });
  const heard = await call(bob, 'inbox', { wait_seconds: 30 });
  const question = heard.structuredContent?.messages?.[0];
  check('bob hears the question', question?.body === 'ping bob' && question?.from === 'alice', textOf(heard));
  // The answer replies to the question's key; a plain message would stay in alice's inbox.
  await call(bob, 'send', { target: 'alice', body: 'pong from bob', reply_to: question?.key });
  const bobAnswered = await toBob;
  check(
    'ring gets bob\'s answer',
    sameJson(bobAnswered.structuredContent, { target: 'bob', status: 'sent_and_replied', reply: 'pong from bob' }),
    textOf(bobAnswered),
  );

  const listener = spawn(nuv, ['listen', 'carol'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  children.add(listener.pid);
  try {
    const listening = await new Promise((resolve) => {
      let said = '';
      listener.stderr.on('data', (chunk) => {
        said += chunk;
        if (said.includes('listening on')) resolve(true);
      });
      listener.on('exit', () => resolve(false));
    });
    check('carol listens', listening);
    // Each message the listener takes is one JSON line on its stdout; carol answers the first.
    const answered = new Promise((resolve) => {
      let seen = '';
      let answering = false;
      listener.stdout.on('data', (chunk) => {
        seen += chunk;
        if (!answering && seen.includes('\n')) {
          answering = true;
          const message = JSON.parse(seen.split('\n')[0]);
          resolve(run(['send', message.from, `pong to ${message.body}`, '--from', 'carol', '--reply-to', message.key]));
        }
      });
    });
    const toCarol = await call(alice, 'ring', { target: 'carol', body: 'ping carol', timeout_seconds: 30 });
    check(
      'ring over TCP gets carol\'s answer',
      sameJson(toCarol.structuredContent, { target: 'carol', status: 'sent_and_replied', reply: 'pong to ping carol' }),
      textOf(toCarol),
    );
    check('carol\'s answer was sent', (await answered) === 0);
  } finally {
    listener.kill('SIGKILL');
    children.delete(listener.pid);
  }
  // The listener's perch stays live while its parent (this script) lives: take it off line.
  check('carol leaves', (await run(['leave', 'carol'])) === 0);

  const unanswered = await call(alice, 'ring', { target: 'bob', body: 'anyone?', timeout_seconds: 0.5 });
  check('ring without an answer is queued', unanswered.structuredContent?.status === 'queued', textOf(unanswered));
}

// A ring the client cancels: the SDK sends notifications/cancelled; the server stops waiting,
// sends no reply, and an answer that comes later stays in the asker's inbox.
async function cancelledRing(alice, bob) {
  const errors = [];
  alice.client.onerror = (error) => errors.push(String(error));
  await call(bob, 'inbox'); // what earlier rings left for bob
  const controller = new AbortController();
  const ringing = alice.client.callTool(
    { name: 'ring', arguments: { target: 'bob', body: 'cancel me', timeout_seconds: 30 } },
    undefined,
    { signal: controller.signal },
  );
  const heard = await call(bob, 'inbox', { wait_seconds: 30 });
  check('bob hears the ring to be cancelled', heard.structuredContent?.messages?.[0]?.body === 'cancel me', textOf(heard));
  controller.abort('changed my mind');
  const outcome = await ringing.then(() => 'answered', () => 'rejected');
  check('the cancelled ring ends at the client', outcome === 'rejected', outcome);
  // Lines are read in order: once this ping is answered, the server has read the cancellation.
  await alice.client.ping();
  await call(bob, 'send', { target: 'alice', body: 'late answer' });
  const left = await call(alice, 'inbox', { peek: true });
  check(
    'an answer after the cancellation stays in the asker\'s inbox',
    (left.structuredContent?.messages ?? []).some((m) => m.body === 'late answer'),
    textOf(left),
  );
  await call(alice, 'inbox');
  await alice.client.ping();
  check('no reply came for the cancelled ring', errors.length === 0, errors.join('; '));
  alice.client.onerror = undefined;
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
