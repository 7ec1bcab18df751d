// Marks the lines of two texts that the other text lacks, by the longest common
// subsequence of lines, so that a conflict shows at a glance what differs.

// The table has one cell per pair of lines; past this the texts are shown unmarked.
const maxCells = 4_000_000;

// Returns, for each text, one flag per line: true where the line is not shared.
export function differingLines(left, right) {
  const a = left.split('\n');
  const b = right.split('\n');
  if ((a.length + 1) * (b.length + 1) > maxCells) {
    return { left: a.map(() => false), right: b.map(() => false), a, b };
  }
  const width = b.length + 1;
  const common = new Uint32Array((a.length + 1) * width);
  for (let i = a.length - 1; i >= 0; i--) {
    for (let j = b.length - 1; j >= 0; j--) {
      common[i * width + j] = a[i] === b[j]
        ? common[(i + 1) * width + j + 1] + 1
        : Math.max(common[(i + 1) * width + j], common[i * width + j + 1]);
    }
  }
  const leftMarks = a.map(() => true);
  const rightMarks = b.map(() => true);
  for (let i = 0, j = 0; i < a.length && j < b.length;) {
    if (a[i] === b[j]) {
      leftMarks[i++] = false;
      rightMarks[j++] = false;
    } else if (common[(i + 1) * width + j] >= common[i * width + j + 1]) {
      i++;
    } else {
      j++;
    }
  }
  return { left: leftMarks, right: rightMarks, a, b };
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
