// Asks the server whether a remote server answers on its /_ping, and shows the outcome
// with the last few before it.
import { ping, statusLine, messageOf } from './api.js';
import { dateTime, timeOfDay } from './time-format.js';

// Enough to see a remote that answers only now and then.
const historyLength = 5;

const states = {
  200: { name: 'Up', kind: 'success' },
  502: { name: 'Bad status', kind: 'warning' },
  503: { name: 'Unreachable', kind: 'error' },
};

// The relay's messages are Chinese; the page says the same in its own language.
const badStatusPrefix = '服务器响应异常: ';

function summaryOf(result) {
  const report = result.json;
  if (!report || typeof report.msg !== 'string') return `The check failed: ${statusLine(result)}`;
  if (result.status === 200) return 'The server answered';
  if (result.status === 502) {
    const remote = report.msg.startsWith(badStatusPrefix) ? report.msg.slice(badStatusPrefix.length) : '';
    return remote ? `The server answered with an error: ${remote}` : 'The server answered with an error';
  }
  return 'Could not reach the server';
}

function line(label, value, lang) {
  const row = document.createElement('p');
  const name = document.createElement('span');
  name.className = 'label';
  name.textContent = `${label}: `;
  const text = document.createElement('span');
  text.className = 'message';
  if (lang) text.lang = lang;
  text.textContent = value;
  row.append(name, text);
  return row;
}

function render(output, target, result) {
  output.replaceChildren();
  const report = result.json;
  const state = report && typeof report.msg === 'string' ? states[result.status] : undefined;
  const badge = document.createElement('strong');
  badge.className = 'badge';
  badge.textContent = state ? state.name : 'Error';
  output.className = `outcome ${state ? state.kind : 'error'}`;
  output.dataset.state = state ? state.name.toLowerCase().replace(' ', '-') : 'error';
  const heading = document.createElement('p');
  heading.className = 'state';
  heading.append(badge, ` ${target}`);
  output.append(heading);
  if (state) {
    output.append(line('Outcome', summaryOf(result)));
    output.append(line('Server\'s message', report.msg, 'zh'));
    const now = report.data?.now;
    if (Number.isFinite(now)) {
      const when = new Date(now * 1000);
      const row = line('Answered at', '');
      row.lastChild.append(dateTime(when));
      output.append(row);
    }
    if (typeof report.data?.ns1 === 'string') output.append(line('Remote status', report.data.ns1));
  } else {
    output.append(line(statusLine(result), messageOf(result)));
  }
}

function historyItem(target, result, when) {
  const report = result.json;
  const state = report && typeof report.msg === 'string' ? states[result.status] : undefined;
  const item = document.createElement('li');
  item.className = state ? state.kind : 'error';
  const summary = document.createElement('span');
  summary.className = 'summary';
  summary.textContent = summaryOf(result);
  const where = document.createElement('span');
  where.className = 'target';
  where.textContent = target;
  item.append(timeOfDay(when), ' ', summary, ' ', where);
  if (state) {
    const original = document.createElement('span');
    original.className = 'message';
    original.lang = 'zh';
    original.textContent = report.msg;
    item.append(' ', original);
  }
  return item;
}

export function setUpPingPanel() {
  const form = document.getElementById('ping-form');
  const address = document.getElementById('ping-address');
  const check = document.getElementById('ping-check');
  const output = document.getElementById('ping-result');
  const history = document.getElementById('ping-history');
  const historyEmpty = document.getElementById('ping-history-empty');

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    // aria-disabled rather than disabled, so that keyboard focus stays on the button.
    if (check.getAttribute('aria-disabled') === 'true') return;
    const bind = address.value.trim();
    if (!bind) {
      address.setAttribute('aria-invalid', 'true');
      output.className = 'outcome error';
      output.dataset.state = 'invalid';
      output.textContent = 'Enter the address of the server to check.';
      address.focus();
      return;
    }
    address.removeAttribute('aria-invalid');
    const protocol = new FormData(form).get('protocol') || 'http';
    const target = `${protocol}://${bind}/_ping`;
    check.setAttribute('aria-disabled', 'true');
    form.setAttribute('aria-busy', 'true');
    output.className = 'outcome info';
    output.dataset.state = 'checking';
    output.textContent = `Checking ${target}…`;
    const result = await ping(bind, protocol);
    render(output, target, result);
    history.prepend(historyItem(target, result, new Date()));
    while (history.children.length > historyLength) history.lastElementChild.remove();
    historyEmpty.hidden = true;
    check.setAttribute('aria-disabled', 'false');
    form.removeAttribute('aria-busy');
  });
}
