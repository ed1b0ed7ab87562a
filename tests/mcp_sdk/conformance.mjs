// `nuv mcp` line by line, the way any client could talk to it: for each protocol revision a
// session that calls every tool and walks every error path, then hostile lines. Every line the
// server writes is validated against that revision's official schema (schema/, see SOURCE),
// and every request must be answered exactly once.
// Usage: node conformance.mjs <path to nuv>
// One fresh temporary NUV_HOME; every server is ended on every path; a hard limit ends the run.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import Ajv from 'ajv';
import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';

// Under ThreadSanitizer, beside the other legs of CI, the run has taken over two minutes.
const HARD_LIMIT_MS = 300_000;
const nuv = process.argv[2];
if (!nuv) {
  console.error('usage: node conformance.mjs <path to nuv>');
  process.exit(2);
}
const here = dirname(fileURLToPath(import.meta.url));
const home = mkdtempSync(join(tmpdir(), 'nuv-mcp-conformance-'));
const env = { ...process.env, NUV_HOME: home, NUV_MCP_PROGRESS_SECONDS: '0.1' };
delete env.OWL;
delete env.LIVE;

const children = new Set();
function cleanUp() {
  for (const child of children) child.kill('SIGKILL');
  children.clear();
  rmSync(home, { recursive: true, force: true });
}
process.on('exit', cleanUp);
const hardLimit = setTimeout(() => {
  console.error(`conformance: still running after ${HARD_LIMIT_MS} ms`);
  process.exit(1);
}, HARD_LIMIT_MS);

let passed = 0;
let failed = 0;
function check(name, condition, detail = '') {
  if (condition) {
    passed += 1;
  } else {
    failed += 1;
    console.log(`FAIL ${name}${detail ? `: ${detail}` : ''}`);
  }
}

// Runs one server over `lines` (each a string or a Buffer, written in order) and returns what
// it wrote, one parsed value per line, once its input has ended (`holdMs` after the last line:
// the end of input ends every wait) and it has exited.
function session(lines, holdMs = 0) {
  return new Promise((resolve, reject) => {
    const child = spawn(nuv, ['mcp', '--id', 'alice'], { env, stdio: ['pipe', 'pipe', 'ignore'] });
    children.add(child);
    const chunks = [];
    child.stdout.on('data', (chunk) => chunks.push(chunk));
    child.on('error', reject);
    child.on('exit', (code) => {
      children.delete(child);
      const text = Buffer.concat(chunks).toString('utf8');
      const out = text.split('\n').filter((l) => l !== '');
      resolve({ code, replies: out.map((l) => JSON.parse(l)) });
    });
    for (const line of lines) child.stdin.write(line);
    setTimeout(() => child.stdin.end(), holdMs);
  });
}

const rpc = (id, method, params) =>
  `${JSON.stringify({ jsonrpc: '2.0', id, method, ...(params ? { params } : {}) })}\n`;
const notify = (method, params) =>
  `${JSON.stringify({ jsonrpc: '2.0', method, ...(params ? { params } : {}) })}\n`;
const init = (version, id = 'init') =>
  rpc(id, 'initialize', { protocolVersion: version, capabilities: {}, clientInfo: { name: 'c', version: '1' } });

// Arguments that satisfy a tool's input schema: its required members with plain values.
function argumentsFor(tool) {
  const args = {};
  const properties = tool.inputSchema.properties ?? {};
  for (const name of tool.inputSchema.required ?? []) {
    const p = properties[name];
    const type = Array.isArray(p.type) ? p.type[0] : p.type;
    if (p.enum) args[name] = p.enum[0];
    else if (type === 'string') args[name] = name === 'target' ? 'bob' : 'x';
    else if (type === 'array') args[name] = [join(home, 'file.txt')];
    else if (type === 'integer' || type === 'number') args[name] = p.minimum ?? 1;
    else if (type === 'boolean') args[name] = true;
    else args[name] = {};
  }
  return args;
}

const STATELESS = '2026-07-28';
const statelessMeta = {
  'io.modelcontextprotocol/protocolVersion': STATELESS,
  'io.modelcontextprotocol/clientInfo': { name: 'c', version: '1' },
  'io.modelcontextprotocol/clientCapabilities': {},
};

const RESULT_OF = {
  'server/discover': 'DiscoverResult',
  initialize: 'InitializeResult',
  ping: 'EmptyResult',
  'tools/list': 'ListToolsResult',
  'tools/call': 'CallToolResult',
};

function validatorFor(version) {
  const schema = JSON.parse(readFileSync(join(here, 'schema', `${version}.json`), 'utf8'));
  const modern = schema.$schema?.includes('2020-12');
  const ajv = modern ? new Ajv2020({ strict: false }) : new Ajv({ strict: false });
  addFormats(ajv);
  ajv.addSchema(schema, 'mcp');
  const defs = modern ? '$defs' : 'definitions';
  const get = (name) => ajv.getSchema(`mcp#/${defs}/${name}`);
  const has = (name) => Boolean((schema.$defs ?? schema.definitions)[name]);
  return {
    // An empty text when `message` (one line, or one member of a batch line) conforms.
    problem(message, methodOf) {
      const pick = (name) => {
        const v = get(name);
        return v(message) ? '' : `${name}: ${ajv.errorsText(v.errors)}`;
      };
      if ('method' in message) return pick('ServerNotification') || pick('JSONRPCNotification');
      if ('error' in message) {
        if (message.id === null && !modern) {
          // JSON-RPC's null id, which these revisions' RequestId cannot express: the rest of
          // the reply is checked under a stand-in id.
          const v = get('JSONRPCError');
          return v({ ...message, id: 0 }) ? '' : `JSONRPCError: ${ajv.errorsText(v.errors)}`;
        }
        return pick(has('JSONRPCErrorResponse') ? 'JSONRPCErrorResponse' : 'JSONRPCError');
      }
      const envelope = pick(has('JSONRPCResultResponse') ? 'JSONRPCResultResponse' : 'JSONRPCResponse');
      if (envelope) return envelope;
      const method = methodOf.get(JSON.stringify(message.id));
      const v = get(RESULT_OF[method] ?? 'Result');
      return v(message.result) ? '' : `${RESULT_OF[method]}: ${ajv.errorsText(v.errors)}`;
    },
  };
}

// Every line of `lines` and the methods of the requests in it, by id.
function methodsOf(lines) {
  const methods = new Map();
  for (const line of lines) {
    let value;
    try {
      value = JSON.parse(line.toString());
    } catch {
      continue;
    }
    for (const m of Array.isArray(value) ? value : [value]) {
      if (m && typeof m === 'object' && 'id' in m && typeof m.method === 'string') {
        methods.set(JSON.stringify(m.id), m.method);
      }
    }
  }
  return methods;
}

const deep = (n) => '['.repeat(n) + ']'.repeat(n);

async function conform(version) {
  const stateless = version === STATELESS;
  // A request of this revision: with its _meta when it has no handshake.
  const req = (id, method, params = {}) =>
    rpc(id, method, stateless ? { ...params, _meta: { ...statelessMeta, ...(params._meta ?? {}) } } : params);
  // The same as raw text, for ids and strings that JSON.stringify cannot write.
  const meta = stateless ? `"_meta":${JSON.stringify(statelessMeta)}` : '';
  const rawStart = (idText) =>
    `{"jsonrpc":"2.0","id":${idText},"method":"tools/list","params":{${meta ? `${meta},` : ''}`;
  const raw = (idText, inner) => `${rawStart(idText)}${inner}}}\n`.replace(',}}', '}}');
  // alice joins first, so that her inbox can wait.
  const opening = stateless ? [] : [init(version)];
  const first = await session([...opening, req(1, 'tools/list'), req(2, 'tools/call', { name: 'join' })]);
  const tools = first.replies.find((r) => r.id === 1).result.tools;
  const lines = [
    ...(stateless
      ? [req('discover', 'server/discover'), req('old', 'tools/list', { _meta: { 'io.modelcontextprotocol/protocolVersion': '1900-01-01' } })]
      : [rpc(0, 'tools/list'), rpc('p0', 'ping'), init(version), notify('notifications/initialized'), init(version, 'again')]),
    req('wait', 'tools/call', { name: 'inbox', arguments: { wait_seconds: 0.5 }, _meta: { progressToken: 'w' } }),
    req('list', 'tools/list'),
    req('nope', 'resources/list'),
    req('fly', 'tools/call', { name: 'fly', arguments: {} }),
    req('bad-args', 'tools/call', { name: 'send', arguments: { target: 5 } }),
    req('args-array', 'tools/call', { name: 'list', arguments: [] }),
    rpc('params-array', 'tools/list', [1]),
    req('cursor', 'tools/list', { cursor: 'x' }),
    raw('1.0', ''),
    raw('1e3', ''),
    raw('1.5', ''),
    raw('null', ''),
    'not json\n',
    raw('"cut"', '"x":"\\ud83d"'),
    Buffer.concat([Buffer.from(`${rawStart('"bytes"')}"x":"`), Buffer.from([0xc3, 0x28]), Buffer.from('"}}\n')]),
    `{"jsonrpc":"2.0","method":"tools/list","params":{"a":${deep(100000)}},"id":"deep"}\n`,
    `{"jsonrpc":"2.0","method":"notifications/x","params":${deep(100000)}}\n`,
    `${deep(100000)}\n`,
    req('big', 'tools/call', { name: 'send', arguments: { target: 'nobody', body: 'b'.repeat(10 << 20) } }),
    '[]\n',
    `[${req('b1', 'tools/list').trim()},${req('b2', 'tools/call', { name: 'list' }).trim()}]\n`,
  ];
  tools.forEach((tool, i) => {
    lines.push(req(`tool-${i}`, 'tools/call', { name: tool.name, arguments: argumentsFor(tool) }));
  });
  lines.push(req('last', 'tools/list'));
  const { code, replies } = await session(lines, 1500);
  check(`${version}: exit 0`, code === 0, String(code));
  const validator = validatorFor(version);
  const methods = methodsOf(lines);
  const answered = new Map();
  let progress = 0;
  for (const reply of replies) {
    for (const message of Array.isArray(reply) ? reply : [reply]) {
      const problem = validator.problem(message, methods);
      check(`${version}: ${JSON.stringify(message).slice(0, 200)}`, problem === '', problem);
      if (message.method === 'notifications/progress') progress += 1;
      if ('id' in message && message.id !== null) {
        const key = JSON.stringify(message.id);
        answered.set(key, (answered.get(key) ?? 0) + 1);
      }
    }
  }
  // Each request with a readable id is answered once (the two initializes share none).
  // A fractional id is no id, and a batch outside 2025-03-26 is refused as a whole.
  const unanswerable = ['null', '1.5', ...(version === '2025-03-26' ? [] : ['"b1"', '"b2"'])];
  const expected = [...methods.keys()].filter((k) => !unanswerable.includes(k));
  for (const key of expected) check(`${version}: ${key} answered once`, answered.get(key) === 1, String(answered.get(key)));
  check(`${version}: the wait had progress`, progress >= 1, `${progress}; ${JSON.stringify(replies.flat().find((m) => m.id === 'wait'))}`);
  const byId = (id) => replies.flat().find((m) => JSON.stringify(m.id) === JSON.stringify(id));
  if (stateless) {
    check(`${version}: discover names the revision`, byId('discover')?.result?.supportedVersions?.includes(STATELESS));
    check(`${version}: an unknown revision is -32022`, byId('old')?.error?.code === -32022);
  } else {
    check(`${version}: calls before initialize refused`, byId(0)?.error?.code === -32600);
    check(`${version}: a second initialize refused`, byId('again')?.error?.code === -32600);
  }
  check(`${version}: 1e3 echoed`, byId(1000)?.result !== undefined);
  check(`${version}: the lone surrogate answered under its id`, byId('cut')?.error?.code === -32700);
  check(`${version}: deep nesting answered under its id`, byId('deep')?.error?.code === -32600);
  const batched = replies.find((r) => Array.isArray(r));
  check(`${version}: batches only in 2025-03-26`, (batched !== undefined) === (version === '2025-03-26'));
}

// A server talked to one line at a time: `send` writes a line, `next` waits (bounded) for the
// reply to an id.
function interactive() {
  const child = spawn(nuv, ['mcp', '--id', 'alice'], { env, stdio: ['pipe', 'pipe', 'ignore'] });
  children.add(child);
  const replies = [];
  const waiters = [];
  let partial = '';
  child.stdout.on('data', (chunk) => {
    partial += chunk.toString('utf8');
    let newline;
    while ((newline = partial.indexOf('\n')) >= 0) {
      replies.push(JSON.parse(partial.slice(0, newline)));
      partial = partial.slice(newline + 1);
      for (const wake of waiters.splice(0)) wake();
    }
  });
  const exited = new Promise((resolve) => child.on('exit', (code) => { children.delete(child); resolve(code); }));
  return {
    replies,
    send: (line) => child.stdin.write(line),
    async next(id, limitMs = 20_000) {
      const until = Date.now() + limitMs;
      for (;;) {
        const found = replies.find((m) => JSON.stringify(m.id) === JSON.stringify(id));
        if (found || Date.now() >= until) return found;
        await new Promise((resolve) => { waiters.push(resolve); setTimeout(resolve, 100); });
      }
    },
    end: () => { child.stdin.end(); return exited; },
  };
}

// The tasks extension: waits answered with a handle, collected by tasks/get, cancelled by
// tasks/cancel; every reply checked against 2026-07-28 and the extension's own schema.
async function conformTasks() {
  const core = validatorFor(STATELESS);
  const ext = JSON.parse(readFileSync(join(here, 'schema', 'ext-tasks.json'), 'utf8'));
  const ajv = new Ajv2020({ strict: false });
  addFormats(ajv);
  ajv.addSchema(ext, 'tasks');
  const shape = (name, value) => {
    const v = ajv.getSchema(`tasks#/$defs/${name}`);
    return v(value) ? '' : `${name}: ${ajv.errorsText(v.errors)}`;
  };
  const meta = {
    ...statelessMeta,
    'io.modelcontextprotocol/clientCapabilities': { extensions: { 'io.modelcontextprotocol/tasks': {} } },
  };
  const req = (id, method, params = {}) => rpc(id, method, { ...params, _meta: meta });
  const server = interactive();
  const methods = new Map();
  const ask = async (id, method, params) => {
    methods.set(JSON.stringify(id), method);
    server.send(req(id, method, params));
    return server.next(id);
  };
  const discovered = await ask('d', 'server/discover');
  check('tasks: discover offers the extension',
    discovered?.result?.capabilities?.extensions?.['io.modelcontextprotocol/tasks'] !== undefined,
    JSON.stringify(discovered));
  await ask('j', 'tools/call', { name: 'join' });
  const created = await ask('t1', 'tools/call', { name: 'inbox', arguments: { wait_seconds: 30 } });
  check('tasks: a wait is answered with a task', created?.result?.resultType === 'task', JSON.stringify(created));
  check('tasks: CreateTaskResult', shape('CreateTaskResult', created?.result) === '', shape('CreateTaskResult', created?.result));
  const task = created?.result?.taskId;
  const working = await ask('g1', 'tasks/get', { taskId: task });
  check('tasks: GetTaskResult while working', shape('GetTaskResult', working?.result) === '' && working?.result?.status === 'working',
    `${shape('GetTaskResult', working?.result)} ${JSON.stringify(working)}`);
  const sent = spawnSync(nuv, ['send', 'alice', 'for the task', '--from', 'bob'], { env });
  check('tasks: a message sent', sent.status === 0, String(sent.stderr));
  let done;
  for (let i = 0; i < 100; i += 1) {
    done = await ask(`g${i + 2}`, 'tasks/get', { taskId: task });
    if (done?.result?.status !== 'working') break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  check('tasks: completed with the message', done?.result?.status === 'completed' &&
    done.result.result?.structuredContent?.messages?.[0]?.body === 'for the task', JSON.stringify(done));
  check('tasks: GetTaskResult completed', shape('GetTaskResult', done?.result) === '', shape('GetTaskResult', done?.result));
  const inner = core.problem({ jsonrpc: '2.0', id: 'inner', result: done?.result?.result ?? {} }, new Map([['"inner"', 'tools/call']]));
  check('tasks: its result is a CallToolResult', inner === '', inner);
  const second = await ask('t2', 'tools/call', { name: 'inbox', arguments: { wait_seconds: 30 } });
  const cancelledAck = await ask('c', 'tasks/cancel', { taskId: second?.result?.taskId });
  check('tasks: CancelTaskResult', shape('CancelTaskResult', cancelledAck?.result) === '', JSON.stringify(cancelledAck));
  let cancelled;
  for (let i = 0; i < 100; i += 1) {
    cancelled = await ask(`h${i}`, 'tasks/get', { taskId: second?.result?.taskId });
    if (cancelled?.result?.status !== 'working') break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  check('tasks: cancelled', cancelled?.result?.status === 'cancelled', JSON.stringify(cancelled));
  const unknown = await ask('u', 'tasks/get', { taskId: 'none' });
  check('tasks: an unknown task is -32602', unknown?.error?.code === -32602, JSON.stringify(unknown));
  const code = await server.end();
  check('tasks: exit 0', code === 0, String(code));
  const answered = new Map();
  for (const message of server.replies) {
    // Every line is a 2026-07-28 message; results of tasks/* are checked above by their own shape.
    const problem = ['tasks/get', 'tasks/cancel'].includes(methods.get(JSON.stringify(message.id))) || message.result?.resultType === 'task'
      ? ''
      : core.problem(message, methods);
    check(`tasks: ${JSON.stringify(message).slice(0, 200)}`, problem === '', problem);
    const key = JSON.stringify(message.id);
    answered.set(key, (answered.get(key) ?? 0) + 1);
  }
  for (const key of methods.keys()) check(`tasks: ${key} answered once`, answered.get(key) === 1, String(answered.get(key)));
}

for (const version of ['2024-11-05', '2025-03-26', '2025-06-18', '2025-11-25', STATELESS]) {
  await conform(version);
}
await conformTasks();
clearTimeout(hardLimit);
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
