// The changed lines between two texts as table rows, with two unchanged lines around each
// run of them: the editor's changes against the stored file, and a saved version's
// against another.
import { changeHunks, lineChanges } from './line-diff.js';

const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;
const words = { same: 'unchanged', removed: 'removed', added: 'added' };

// Fills `rows` (a <tbody> of four columns: left line, right line, change, text) and
// `summary`; hides `scroll` when nothing changed. `same` is the summary for no change.
export function showChanges({ rows, summary, scroll }, leftText, rightText, same) {
  const ops = lineChanges(leftText, rightText);
  const removed = ops.filter((op) => op.kind === 'removed').length;
  const added = ops.filter((op) => op.kind === 'added').length;
  summary.textContent = removed || added
    ? `${plural(removed, 'line')} removed, ${plural(added, 'line')} added.`
    : same;
  const out = [];
  changeHunks(ops).forEach((hunk, index) => {
    if (index > 0) {
      const gap = document.createElement('tr');
      gap.className = 'gap';
      const cell = document.createElement('td');
      cell.colSpan = 4;
      cell.textContent = '…';
      gap.append(cell);
      out.push(gap);
    }
    for (const op of hunk) {
      const row = document.createElement('tr');
      row.className = op.kind;
      for (const value of [op.left ?? '', op.right ?? '', words[op.kind], op.text]) {
        const cell = document.createElement('td');
        cell.textContent = String(value);
        row.append(cell);
      }
      out.push(row);
    }
  });
  rows.replaceChildren(...out);
  scroll.hidden = out.length === 0;
  return { removed, added };
}
