// Lays out configuration text the way the server stores it: members sorted by the
// bytes of their keys, two blanks per level, the server's escapes and number forms.
// The text must already pass checkConfigText (json-check.js).

const indentUnit = '  ';

// Strings as the server's reader takes them: escapes decoded, a surrogate without its
// partner made U+FFFD (its writer never sees one).
function decodeString(token) {
  return JSON.parse(token).replace(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g, '\ufffd');
}

const shortEscapes = { '"': '\\"', '\\': '\\\\', '\b': '\\b', '\t': '\\t', '\n': '\\n', '\f': '\\f', '\r': '\\r' };

function writeString(text) {
  const escaped = text.replace(/["\\\u0000-\u001f<>&\u2028\u2029]/g, (c) => shortEscapes[c]
    ?? `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
  return `"${escaped}"`;
}

// JavaScript's shortest round-trip form, with its exponent from 1e21 and below 1e-6,
// is the server's; only negative zero differs.
function writeNumber(value) {
  return Object.is(value, -0) ? '-0' : String(value);
}

// UTF-8 byte order is code point order; UTF-16 units order the same except that
// surrogates (code points from U+10000) must sort after U+E000..U+FFFF.
function compareKeys(a, b) {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) {
    let x = a.charCodeAt(i);
    let y = b.charCodeAt(i);
    if (x === y) continue;
    if (x >= 0xd800 && y >= 0xd800) {
      x = x >= 0xe000 ? x - 0x800 : x + 0x2000;
      y = y >= 0xe000 ? y - 0x800 : y + 0x2000;
    }
    return x - y;
  }
  return a.length - b.length;
}

const token = /[ \t\n\r]*(?:([{}[\]:,])|("(?:[^"\\]|\\.)*")|(-?[0-9][0-9.eE+-]*)|(true|false|null))/y;

// Values as a tree: objects as Maps (a repeated key keeps its last value), arrays as
// arrays, scalars as their written text. Built without recursion: the server takes
// 10000 levels.
function parse(text) {
  token.lastIndex = 0;
  const stack = [];
  let root;
  let key;
  const add = (value) => {
    const top = stack[stack.length - 1];
    if (!top) root = value;
    else if (Array.isArray(top)) top.push(value);
    else top.set(key, value);
  };
  for (;;) {
    const match = token.exec(text);
    if (!match) break;
    const [, punct, string, number, literal] = match;
    if (punct === '{' || punct === '[') {
      const value = punct === '{' ? new Map() : [];
      add(value);
      stack.push(value);
    } else if (punct === '}' || punct === ']') {
      stack.pop();
      if (stack.length === 0) break;
    } else if (punct) {
      // ":" and "," carry nothing the tree needs.
    } else if (string) {
      const top = stack[stack.length - 1];
      // A string in an object followed by ":" is a key.
      const after = /[ \t\n\r]*:/y;
      after.lastIndex = token.lastIndex;
      if (top instanceof Map && after.test(text)) key = decodeString(string);
      else add({ text: writeString(decodeString(string)) });
    } else if (number) {
      const value = Number(number);
      if (!Number.isFinite(value)) return { error: `The number ${number} is too large for the server to keep` };
      add({ text: writeNumber(value) });
    } else {
      add({ text: literal });
    }
    if (stack.length === 0) break;
  }
  return { root };
}

function write(root) {
  const out = [];
  // Each frame: the remaining children of an open container, and its closing bracket.
  const frames = [];
  const lineBreak = () => out.push('\n', indentUnit.repeat(frames.length));
  const begin = (value) => {
    if (!(value instanceof Map) && !Array.isArray(value)) {
      out.push(value.text);
      return;
    }
    const isObject = value instanceof Map;
    const children = isObject
      ? [...value.keys()].sort(compareKeys).map((k) => [k, value.get(k)])
      : value.map((v) => [undefined, v]);
    out.push(isObject ? '{' : '[');
    if (children.length === 0) {
      out.push(isObject ? '}' : ']');
      return;
    }
    frames.push({ children, next: 0, close: isObject ? '}' : ']' });
    lineBreak();
  };
  begin(root);
  while (frames.length) {
    const frame = frames[frames.length - 1];
    if (frame.next === frame.children.length) {
      frames.pop();
      lineBreak();
      out.push(frame.close);
      continue;
    }
    if (frame.next > 0) {
      out.push(',');
      lineBreak();
    }
    const [k, v] = frame.children[frame.next++];
    if (k !== undefined) out.push(writeString(k), ': ');
    begin(v);
  }
  return out.join('');
}

// {ok: true, text} with the text as the server would store it, or {ok: false, message}.
export function formatConfigText(text) {
  const { root, error } = parse(text);
  if (error) return { ok: false, message: error };
  return { ok: true, text: write(root) };
}
