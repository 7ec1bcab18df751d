// Compares two texts line by line, by the longest common subsequence of lines, so that a
// conflict or an unsaved edit shows at a glance what differs.

// The table has one cell per pair of lines left after the shared head and tail are set
// aside; past this the middle counts as wholly changed.
const maxCells = 4_000_000;

// The lines of both texts in order, each {kind: 'same' | 'removed' | 'added', text,
// left, right}, with 1-based line numbers on the side(s) that hold the line.
export function lineChanges(leftText, rightText) {
  const a = leftText.split('\n');
  const b = rightText.split('\n');
  // Edits are mostly local: the lines before and after them need no table.
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head++;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  const ma = a.length - head - tail;
  const mb = b.length - head - tail;
  const ops = [];
  const same = (i, j) => ops.push({ kind: 'same', text: a[i], left: i + 1, right: j + 1 });
  for (let i = 0; i < head; i++) same(i, i);
  if ((ma + 1) * (mb + 1) > maxCells) {
    for (let i = 0; i < ma; i++) ops.push({ kind: 'removed', text: a[head + i], left: head + i + 1 });
    for (let j = 0; j < mb; j++) ops.push({ kind: 'added', text: b[head + j], right: head + j + 1 });
  } else {
    const width = mb + 1;
    const common = new Uint32Array((ma + 1) * width);
    for (let i = ma - 1; i >= 0; i--) {
      for (let j = mb - 1; j >= 0; j--) {
        common[i * width + j] = a[head + i] === b[head + j]
          ? common[(i + 1) * width + j + 1] + 1
          : Math.max(common[(i + 1) * width + j], common[i * width + j + 1]);
      }
    }
    let i = 0;
    let j = 0;
    while (i < ma || j < mb) {
      if (i < ma && j < mb && a[head + i] === b[head + j]) {
        same(head + i++, head + j++);
      } else if (j === mb || (i < ma && common[(i + 1) * width + j] >= common[i * width + j + 1])) {
        ops.push({ kind: 'removed', text: a[head + i], left: head + i + 1 });
        i++;
      } else {
        ops.push({ kind: 'added', text: b[head + j], right: head + j + 1 });
        j++;
      }
    }
  }
  for (let k = tail; k > 0; k--) same(a.length - k, b.length - k);
  return ops;
}

// Returns, for each text, one flag per line: true where the line is not shared.
export function differingLines(left, right) {
  const a = left.split('\n');
  const b = right.split('\n');
  const leftMarks = a.map(() => false);
  const rightMarks = b.map(() => false);
  for (const op of lineChanges(left, right)) {
    if (op.kind === 'removed') leftMarks[op.left - 1] = true;
    if (op.kind === 'added') rightMarks[op.right - 1] = true;
  }
  return { left: leftMarks, right: rightMarks, a, b };
}

// The changed lines with `context` unchanged lines around each run of them, as groups;
// lines further from any change are left out.
export function changeHunks(ops, context = 2) {
  const keep = ops.map(() => false);
  ops.forEach((op, index) => {
    if (op.kind === 'same') return;
    for (let k = Math.max(0, index - context); k <= Math.min(ops.length - 1, index + context); k++) keep[k] = true;
  });
  const hunks = [];
  let current;
  ops.forEach((op, index) => {
    if (!keep[index]) {
      current = undefined;
      return;
    }
    if (!current) hunks.push(current = []);
    current.push(op);
  });
  return hunks;
}

// Fills a <pre> with the lines, each marked one wrapped in <mark>.
export function renderLines(pre, lines, marks, sign) {
  pre.replaceChildren();
  lines.forEach((line, index) => {
    const text = `${marks[index] ? sign : ' '} ${line}\n`;
    if (marks[index]) {
      const mark = document.createElement('mark');
      mark.textContent = text;
      pre.append(mark);
    } else {
      pre.append(text);
    }
  });
}
