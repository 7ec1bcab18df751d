// Asks the server whether a remote server answers on its /_ping, and shows the outcome.
import { ping, statusLine, messageOf } from './api.js';

const states = {
  200: { name: 'Up', kind: 'success' },
  502: { name: 'Bad status', kind: 'warning' },
  503: { name: 'Unreachable', kind: 'error' },
};

function line(label, value) {
  const row = document.createElement('p');
  const name = document.createElement('span');
  name.className = 'label';
  name.textContent = `${label}: `;
  const text = document.createElement('span');
  text.className = 'message';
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
    output.append(line('Message', report.msg));
    const now = report.data?.now;
    if (Number.isFinite(now)) {
      const when = new Date(now * 1000);
      const time = document.createElement('time');
      time.dateTime = when.toISOString();
      time.textContent = when.toLocaleString();
      const row = line('Answered at', '');
      row.lastChild.append(time);
      output.append(row);
    }
    if (typeof report.data?.ns1 === 'string') output.append(line('Remote status', report.data.ns1));
  } else {
    output.append(line(statusLine(result), messageOf(result)));
  }
}

export function setUpPingPanel() {
  const form = document.getElementById('ping-form');
  const address = document.getElementById('ping-address');
  const check = document.getElementById('ping-check');
  const output = document.getElementById('ping-result');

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
    check.setAttribute('aria-disabled', 'false');
    form.removeAttribute('aria-busy');
  });
}
