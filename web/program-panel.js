// Start, Stop and Restart, each with its outcome in the activity list.
import { startProgram, stopProgram, restartProgram, statusLine, messageOf } from './api.js';

// Older entries drop off so that a long session keeps the page short.
const maxEntries = 50;

const actions = {
  start: { label: 'Start', call: startProgram, done: 'The program was started.' },
  stop: { label: 'Stop', call: stopProgram, done: 'The program was stopped.' },
  restart: { label: 'Restart', call: restartProgram, done: 'The program was restarted.' },
};

function entry(action, result) {
  const item = document.createElement('li');
  item.className = result.ok ? 'success' : 'error';
  const now = new Date();
  const time = document.createElement('time');
  time.dateTime = now.toISOString();
  time.textContent = now.toLocaleTimeString();
  const name = document.createElement('strong');
  name.textContent = action.label;
  const state = document.createElement('span');
  state.className = 'badge';
  state.textContent = result.ok ? `${statusLine(result)}` : `Failed · ${statusLine(result)}`;
  const message = document.createElement('span');
  message.className = 'message';
  // The server's own words when it sent any ("Application restarted", the failure).
  message.textContent = messageOf(result) || action.done;
  item.append(time, ' ', name, ' ', state, ' ', message);
  return item;
}

// `status` is told after each action so that the new state shows at once.
export function setUpProgramPanel(status) {
  const list = document.getElementById('activity');
  const empty = document.getElementById('activity-empty');
  for (const button of document.querySelectorAll('#program-panel [data-action]')) {
    const action = actions[button.dataset.action];
    button.addEventListener('click', async () => {
      // aria-disabled rather than disabled, so that keyboard focus stays on the button.
      if (button.getAttribute('aria-disabled') === 'true') return;
      button.setAttribute('aria-disabled', 'true');
      button.setAttribute('aria-busy', 'true');
      const result = await action.call();
      status?.refreshNow();
      list.prepend(entry(action, result));
      while (list.children.length > maxEntries) list.lastElementChild.remove();
      empty.hidden = true;
      button.setAttribute('aria-disabled', 'false');
      button.removeAttribute('aria-busy');
    });
  }
}
