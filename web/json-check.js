// Checks configuration text the way the server's reader takes it (strict JSON, an object
// or null at the top) and names the first problem with its place in the text.

// The server refuses documents nested deeper than this.
const maxDepth = 10000;

const blanks = ' \t\n\r';
const escapes = '"\\/bfnrt';

// 1-based line and column of an offset; columns count characters, not UTF-16 units.
export function lineColumn(text, offset) {
  const before = text.slice(0, offset);
  const lineStart = before.lastIndexOf('\n') + 1;
  const line = before.split('\n').length;
  return { line, column: Array.from(before.slice(lineStart)).length + 1 };
}

function describeAt(text, at) {
  if (at >= text.length) return 'end of text';
  const code = text.codePointAt(at);
  if (code < 0x20 || code === 0xfeff || (code >= 0x7f && code <= 0xa0)) {
    return `character U+${code.toString(16).toUpperCase().padStart(4, '0')}`;
  }
  return `character ${JSON.stringify(String.fromCodePoint(code))}`;
}

function kindOf(c) {
  if (c === '{') return 'object';
  if (c === '[') return 'array';
  if (c === '"') return 'string';
  if (c === 't' || c === 'f') return 'boolean';
  if (c === 'n') return 'null';
  return 'number';
}

const isDigit = (c) => c >= '0' && c <= '9';

// Returns the offset after the string that starts at `at`, or an error.
function scanString(text, at) {
  let i = at + 1;
  while (i < text.length) {
    const c = text[i];
    if (c === '"') return { end: i + 1 };
    if (c === '\\') {
      const next = text[i + 1];
      if (next === 'u') {
        if (!/^[0-9a-fA-F]{4}$/.test(text.slice(i + 2, i + 6))) {
          return { error: 'A \\u escape needs four hexadecimal digits', at: i };
        }
        i += 6;
        continue;
      }
      if (next === undefined || !escapes.includes(next)) {
        return { error: 'Invalid escape in a string', at: i };
      }
      i += 2;
      continue;
    }
    if (c < ' ') {
      return { error: `Unescaped ${describeAt(text, i)} inside a string`, at: i };
    }
    i++;
  }
  return { error: 'The text ended inside a string', at: text.length };
}

function scanNumber(text, at) {
  let i = at;
  const digits = () => {
    const start = i;
    while (isDigit(text[i])) i++;
    return i > start;
  };
  if (text[i] === '-') i++;
  if (text[i] === '0') {
    i++;
  } else if (!digits()) {
    return { error: `Unexpected ${describeAt(text, i)} where a value was expected`, at: i };
  }
  if (text[i] === '.') {
    i++;
    if (!digits()) return { error: 'A digit must follow the decimal point', at: i };
  }
  if (text[i] === 'e' || text[i] === 'E') {
    i++;
    if (text[i] === '+' || text[i] === '-') i++;
    if (!digits()) return { error: 'A digit must follow the exponent', at: i };
  }
  return { end: i };
}

function scanScalar(text, at) {
  const c = text[at];
  if (c === '"') return scanString(text, at);
  for (const word of ['true', 'false', 'null']) {
    if (c === word[0]) {
      if (text.startsWith(word, at)) return { end: at + word.length };
      return { error: `Unexpected ${describeAt(text, at)} where a value was expected`, at };
    }
  }
  return scanNumber(text, at);
}

function syntax(text) {
  const stack = [];
  let i = 0;
  let topKind = null;
  let topAt = 0;
  // What the scanner looks for next.
  let state = 'value';
  const skipBlanks = () => {
    while (i < text.length && blanks.includes(text[i])) i++;
  };
  const fail = (message, at = i) => ({ ok: false, message, offset: at });

  for (;;) {
    skipBlanks();
    const c = text[i];
    if (state === 'value' || state === 'valueOrClose') {
      if (state === 'valueOrClose' && c === ']') {
        stack.pop();
        i++;
        state = 'after';
        continue;
      }
      if (i >= text.length) {
        return fail(stack.length ? 'The text ended where a value was expected' : 'The text is empty: an object such as {} or null is needed');
      }
      if (topKind === null) {
        topKind = kindOf(c);
        topAt = i;
      }
      if (c === '{' || c === '[') {
        if (stack.length >= maxDepth) return fail(`Nested more than ${maxDepth} levels deep`);
        stack.push(c);
        i++;
        state = c === '{' ? 'keyOrClose' : 'valueOrClose';
        continue;
      }
      const scalar = scanScalar(text, i);
      if (scalar.error) return fail(scalar.error, scalar.at);
      i = scalar.end;
      state = 'after';
      continue;
    }
    if (state === 'key' || state === 'keyOrClose') {
      if (state === 'keyOrClose' && c === '}') {
        stack.pop();
        i++;
        state = 'after';
        continue;
      }
      if (c !== '"') {
        const wanted = state === 'key' ? 'a property name in double quotes' : 'a property name in double quotes or "}"';
        return fail(`Expected ${wanted}, found ${describeAt(text, i)}`);
      }
      const key = scanString(text, i);
      if (key.error) return fail(key.error, key.at);
      i = key.end;
      skipBlanks();
      if (text[i] !== ':') return fail(`Expected ":" after the property name, found ${describeAt(text, i)}`);
      i++;
      state = 'value';
      continue;
    }
    // state 'after': a value just ended.
    if (stack.length === 0) {
      if (i < text.length) return fail(`Unexpected ${describeAt(text, i)} after the end of the value`);
      return { ok: true, topKind, topAt };
    }
    const open = stack[stack.length - 1];
    const close = open === '{' ? '}' : ']';
    if (c === ',') {
      i++;
      state = open === '{' ? 'key' : 'value';
    } else if (c === close) {
      stack.pop();
      i++;
    } else {
      return fail(`Expected "," or "${close}", found ${describeAt(text, i)}`);
    }
  }
}

// {ok: true} when the server would take the text as a configuration, otherwise
// {ok: false, message, offset, line, column} for the first problem.
export function checkConfigText(text) {
  const result = syntax(text);
  if (result.ok && result.topKind !== 'object' && result.topKind !== 'null') {
    const article = result.topKind === 'array' ? 'an' : 'a';
    Object.assign(result, {
      ok: false,
      message: `The top level must be an object or null, not ${article} ${result.topKind}`,
      offset: result.topAt,
    });
  }
  if (!result.ok) Object.assign(result, lineColumn(text, result.offset));
  return result;
}
