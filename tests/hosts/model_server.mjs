// A scripted model for the real hosts, on loopback: it speaks the three wire forms the hosts
// use (Anthropic Messages, OpenAI Responses, Gemini generateContent, each streamed as SSE),
// records every request it is sent, and answers the host's conversation from a script.
//
//   node model_server.mjs SCRIPT LOG
//
// SCRIPT is a JSON array of steps, each answering one request of the conversation in turn:
//   {"tool": NAME, "args": {...}}     call a function tool with these arguments
//   {"custom": NAME, "input": TEXT}   call a free-form tool (Codex's apply_patch) with this text
//   {"say": TEXT}                     answer with text and end the turn
// and optionally "before": [argv...] run to completion before the answer is sent (a message
// sent while the model "thinks"). Requests past the script's end are answered "done".
// Requests that are not the conversation (a title, a next-speaker check: no tools offered)
// are answered briefly and use no step.
//
// LOG gets one JSON line per request: {"n", "at" (ms since 1970), "path", "step" (or null),
// "body" (the raw text)}.
// The server prints "listening PORT" once it listens, and exits when its input ends (the test
// that started it went away) or after ten minutes at the latest.
import { execFileSync } from 'node:child_process';
import { appendFileSync, readFileSync } from 'node:fs';
import http from 'node:http';

const [scriptPath, logPath] = process.argv.slice(2);
const script = JSON.parse(readFileSync(scriptPath, 'utf8'));
let nextStep = 0;
let requests = 0;

function wireOf(path) {
  if (path.includes('/messages')) return 'anthropic';
  if (path.includes('/responses')) return 'responses';
  if (path.includes(':streamGenerateContent') || path.includes(':generateContent')) return 'gemini';
  if (path.includes(':countTokens')) return 'count';
  return 'other';
}

function offersTools(wire, body) {
  if (wire === 'responses') return true;
  return Array.isArray(body?.tools) && body.tools.length > 0;
}

function sse(res, events) {
  res.writeHead(200, {
    'content-type': 'text/event-stream',
    'cache-control': 'no-cache',
    connection: 'close',
  });
  for (const [name, data] of events) {
    if (name) res.write(`event: ${name}\n`);
    res.write(`data: ${JSON.stringify(data)}\n\n`);
  }
  res.end();
}

function anthropic(res, body, step, n) {
  const model = body?.model ?? 'claude-test';
  const usage = { input_tokens: 1, output_tokens: 1 };
  const message = {
    id: `msg_${n}`, type: 'message', role: 'assistant', model, content: [],
    stop_reason: null, stop_sequence: null, usage,
  };
  const block = step.tool
    ? { type: 'tool_use', id: `toolu_${n}`, name: step.tool, input: {} }
    : { type: 'text', text: '' };
  const delta = step.tool
    ? { type: 'input_json_delta', partial_json: JSON.stringify(step.args ?? {}) }
    : { type: 'text_delta', text: step.say ?? 'done' };
  const stop = step.tool ? 'tool_use' : 'end_turn';
  if (body?.stream === false || body?.stream === undefined) {
    const content = step.tool
      ? [{ type: 'tool_use', id: `toolu_${n}`, name: step.tool, input: step.args ?? {} }]
      : [{ type: 'text', text: step.say ?? 'done' }];
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ ...message, content, stop_reason: stop }));
    return;
  }
  sse(res, [
    ['message_start', { type: 'message_start', message }],
    ['content_block_start', { type: 'content_block_start', index: 0, content_block: block }],
    ['content_block_delta', { type: 'content_block_delta', index: 0, delta }],
    ['content_block_stop', { type: 'content_block_stop', index: 0 }],
    ['message_delta', { type: 'message_delta', delta: { stop_reason: stop, stop_sequence: null },
                        usage: { output_tokens: 1 } }],
    ['message_stop', { type: 'message_stop' }],
  ]);
}

function responses(res, step, n) {
  const id = `resp_${n}`;
  let item;
  if (step.tool) {
    item = { type: 'function_call', id: `fc_${n}`, call_id: `call_${n}`, name: step.tool,
             arguments: JSON.stringify(step.args ?? {}) };
  } else if (step.custom) {
    item = { type: 'custom_tool_call', id: `ctc_${n}`, call_id: `call_${n}`, name: step.custom,
             input: step.input ?? '' };
  } else {
    item = { type: 'message', id: `m_${n}`, role: 'assistant',
             content: [{ type: 'output_text', text: step.say ?? 'done', annotations: [] }] };
  }
  sse(res, [
    ['response.created', { type: 'response.created', response: { id } }],
    ['response.output_item.done', { type: 'response.output_item.done', output_index: 0, item }],
    ['response.completed', { type: 'response.completed', response: { id, usage: {
      input_tokens: 1, input_tokens_details: null, output_tokens: 1,
      output_tokens_details: null, total_tokens: 2 } } }],
  ]);
}

function gemini(res, path, step) {
  const part = step.tool ? { functionCall: { name: step.tool, args: step.args ?? {} } }
                         : { text: step.say ?? 'done' };
  const chunk = {
    candidates: [{ content: { role: 'model', parts: [part] }, finishReason: 'STOP', index: 0 }],
    usageMetadata: { promptTokenCount: 1, candidatesTokenCount: 1, totalTokenCount: 2 },
  };
  if (path.includes(':streamGenerateContent')) {
    sse(res, [[null, chunk]]);
  } else {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(chunk));
  }
}

// What a request outside the conversation gets: for a host's JSON side question (Gemini CLI's
// next-speaker check) an answer that hands the turn back to the user.
function aside(wire, body) {
  const wantsJson = body?.generationConfig?.responseMimeType === 'application/json' ||
                    body?.generationConfig?.responseJsonSchema !== undefined;
  if (wantsJson) return { say: JSON.stringify({ reasoning: 'done', next_speaker: 'user' }) };
  return { say: 'ok' };
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const text = Buffer.concat(chunks).toString('utf8');
    let body = null;
    try { body = JSON.parse(text); } catch { /* kept as text in the log */ }
    const n = requests++;
    const wire = wireOf(req.url);
    const main = wire !== 'count' && wire !== 'other' && offersTools(wire, body);
    let stepIndex = null;
    let step;
    if (main) {
      stepIndex = nextStep;
      step = nextStep < script.length ? script[nextStep++] : { say: 'done' };
    } else {
      step = aside(wire, body);
    }
    appendFileSync(logPath, JSON.stringify({ n, at: Date.now(), path: req.url, step: stepIndex, body: text }) + '\n');
    if (step.before) {
      try {
        execFileSync(step.before[0], step.before.slice(1), { stdio: 'ignore', timeout: 30000 });
      } catch (e) {
        process.stderr.write(`before: ${e.message}\n`);
      }
    }
    if (wire === 'anthropic') return anthropic(res, body, step, n);
    if (wire === 'responses') return responses(res, step, n);
    if (wire === 'gemini') return gemini(res, req.url, step);
    if (wire === 'count') {
      res.writeHead(200, { 'content-type': 'application/json' });
      return res.end(JSON.stringify({ totalTokens: 1, input_tokens: 1 }));
    }
    res.writeHead(404, { 'content-type': 'application/json' });
    res.end('{}');
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
process.stdin.on('data', () => {});
process.stdin.on('end', () => process.exit(0));
setTimeout(() => process.exit(2), 600000).unref();
