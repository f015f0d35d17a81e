// A long conversation as the page stores it, for seeding the saved state: the
// mix a day with an agent leaves behind (prompts, Markdown replies with lists,
// tables and code, folded thoughts, read and edit tool calls with diffs, plan
// marks). Deterministic, so runs compare.

const WORDS = ('the agent reads each file of the module and keeps a note of what it found before it '
  + 'changes anything so that the user can follow every step of the work in the chat').split(' ');

function words(n, seed) {
  const out = [];
  for (let i = 0; i < n; i++) out.push(WORDS[(seed * 7 + i * 13) % WORDS.length]);
  return out.join(' ');
}

function markdownReply(i) {
  return [
    `## Step ${i}`,
    '',
    `${words(40, i)}. See \`src/module${i % 17}.ts\` and **${words(3, i + 1)}**.`,
    '',
    `- ${words(8, i + 2)}`,
    `- ${words(10, i + 3)}`,
    `- ${words(6, i + 4)}`,
    '',
    '```ts',
    `export function step${i}(value: number): number {`,
    `  return value * ${i % 9} + ${i % 5};`,
    '}',
    '```',
    '',
    '| file | lines |',
    '| --- | --- |',
    `| a${i}.ts | ${i % 300} |`,
    `| b${i}.ts | ${(i * 7) % 300} |`,
  ].join('\n');
}

function fileLines(n, seed, changed) {
  return Array.from({ length: n }, (_, k) => (k === changed ? `  changed line ${seed}` : `  line ${k} of file ${seed % 40}`))
    .join('\n');
}

/** Item `i` of the seeded chat; ten kinds in turn. */
function seedItem(i, folder) {
  const id = `seed-${i}`;
  switch (i % 10) {
    case 0: return { type: 'message', id, role: 'user', text: `Please look at part ${i}: ${words(12, i)}` };
    case 1: return { type: 'message', id, role: 'thought', text: words(30, i) };
    case 2: case 6: return { type: 'message', id, role: 'assistant', text: markdownReply(i) };
    case 3: return {
      type: 'tool_call', id, toolCallId: `call-${i}`, status: 'completed', title: 'Read 2 files', kind: 'read',
      locations: [{ path: `${folder}/src/a${i}.ts`, line: i % 90 }, { path: `${folder}/src/b${i}.ts` }],
      content: [],
    };
    case 4: return {
      type: 'tool_call', id, toolCallId: `call-${i}`, status: 'completed', title: `Edit src/c${i}.ts`, kind: 'edit',
      locations: [{ path: `${folder}/src/c${i}.ts` }],
      content: [{ type: 'diff', path: `${folder}/src/c${i}.ts`, oldText: fileLines(24, i, -1), newText: fileLines(24, i, 12) }],
    };
    case 5: return {
      type: 'tool_call', id, toolCallId: `call-${i}`, status: 'completed', title: 'npm test', kind: 'execute',
      rawInput: { command: 'npm test' },
      content: [{ type: 'content', content: { type: 'text', text: `ok ${i}\n${words(20, i)}` } }],
    };
    case 7: return { type: 'message', id, role: 'task_done', text: `Finish part ${i}` };
    case 8: return { type: 'message', id, role: 'assistant', text: `${words(25, i)}.` };
    default: return { type: 'message', id, role: 'info', text: `Turn ${i} ended` };
  }
}

/** `count` chat items of a seeded conversation in `folder`. */
export function seedChat(count, folder) {
  return Array.from({ length: count }, (_, i) => seedItem(i, folder));
}


/** About `bytes` of source, with the quotes and backslashes real code has. */
function sourceText(bytes, seed) {
  const lines = [];
  let size = 0;
  for (let k = 0; size < bytes; k++) {
    const line = `  const path${seed}_${k} = "C:\\\\src\\\\m${k % 97}.ts"; // "quoted" ${k}\n`;
    lines.push(line);
    size += line.length;
  }
  return lines.join('');
}

/**
 * `count` reads of big files as the page stores them, each holding about
 * `bytes` of code: what an agent that reads large sources leaves in its chat.
 */
export function seedBigReads(count, folder, bytes = 1_000_000) {
  return Array.from({ length: count }, (_, i) => ({
    type: 'tool_call', id: `read-${i}`, toolCallId: `call-${i}`, status: 'completed', title: `Read src/big${i}.ts`, kind: 'read',
    locations: [{ path: `${folder}/src/big${i}.ts` }],
    content: [{ type: 'content', content: { type: 'text', text: sourceText(bytes, i) } }],
  }));
}
