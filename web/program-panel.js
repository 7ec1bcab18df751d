// Start, Stop and Restart, each with its outcome in the activity list; what each button
// runs on the server; and Restart to apply once a save is newer than the running program.
import { startProgram, stopProgram, restartProgram, statusLine, messageOf } from './api.js';
import { timeOfDay } from './time-format.js';

// Older entries drop off so that a long session keeps the page short.
const maxEntries = 50;

// The stop endpoint runs `pkill zolveran` and passes on a failure as it came; pkill's
// exit status 1 means that no process matched, which is no failure to the person asking.
const nothingMatched = 'Failed to stop zolveran: exit status 1';
const nothingRan = (result) => result.status === 500 && messageOf(result) === nothingMatched;

// One step's outcome: {kind: 'success' | 'info' | 'error', badge, message}.
function stopOutcome(result) {
  if (result.ok) return { kind: 'success', badge: statusLine(result), message: 'The program was stopped.' };
  if (nothingRan(result)) return { kind: 'info', badge: 'pkill exit status 1', message: 'Nothing was running' };
  return { kind: 'error', badge: `Failed · ${statusLine(result)}`, message: messageOf(result) };
}

function startOutcome(result, done) {
  if (result.ok) return { kind: 'success', badge: statusLine(result), message: messageOf(result) || done };
  return { kind: 'error', badge: `Failed · ${statusLine(result)}`, message: messageOf(result) };
}

const byId = (id) => document.getElementById(id);

function entry(label, outcome, steps = []) {
  const item = document.createElement('li');
  item.className = outcome.kind;
  const name = document.createElement('strong');
  name.textContent = label;
  const state = document.createElement('span');
  state.className = 'badge';
  state.textContent = outcome.badge;
  const message = document.createElement('span');
  message.className = 'message';
  message.textContent = outcome.message;
  item.append(timeOfDay(new Date()), ' ', name, ' ', state, ' ', message);
  if (steps.length) {
    const list = document.createElement('ol');
    list.className = 'steps';
    for (const step of steps) {
      const line = document.createElement('li');
      line.className = step.kind;
      line.textContent = `${step.name}: ${step.message}`;
      list.append(line);
    }
    item.append(list);
  }
  return item;
}

function code(text) {
  const element = document.createElement('code');
  element.textContent = text;
  return element;
}

// Where the server found a program ("/usr/bin/zolveran"), or that it did not.
function foundAt(program) {
  if (typeof program.path === 'string' && program.path) return code(program.path);
  const missing = document.createElement('span');
  missing.className = 'not-found';
  missing.textContent = 'not found';
  return missing;
}

// `status` is told after each action so that the new state shows at once; its reports
// bring the programs' paths and the running processes' start times.
export function setUpProgramPanel(status) {
  const list = byId('activity');
  const empty = byId('activity-empty');
  const progress = byId('program-progress');
  const stale = byId('program-stale');
  const staleDetail = byId('program-stale-detail');
  const apply = byId('program-apply');
  const buttons = [...document.querySelectorAll('#program-panel [data-action]')];
  // The server's time of the newest saved version, in ms; 0 while none is known.
  let savedAt = 0;
  let lastReport;

  function record(label, outcome, steps) {
    list.prepend(entry(label, outcome, steps));
    while (list.children.length > maxEntries) list.lastElementChild.remove();
    empty.hidden = true;
  }

  const actions = {
    async start() {
      progress.textContent = 'Start: starting zolveran…';
      record('Start', startOutcome(await startProgram(), 'The program was started.'));
    },
    async stop() {
      progress.textContent = 'Stop: stopping zolveran…';
      record('Stop', stopOutcome(await stopProgram()));
    },
    // Stop, then start the -app program: the restart endpoint alone only starts another.
    async restart() {
      progress.textContent = 'Restart: stopping zolveran…';
      const stopped = stopOutcome(await stopProgram());
      const steps = [{ name: 'Stop', ...stopped }];
      if (stopped.kind === 'error') {
        record('Restart', { ...stopped, message: `Not started, since the stop failed: ${stopped.message}` }, steps);
        return;
      }
      status?.refreshNow();
      progress.textContent = 'Restart: starting the program again…';
      const started = startOutcome(await restartProgram(), 'The program was restarted.');
      steps.push({ name: 'Start', ...started });
      record('Restart', started, steps);
    },
  };

  // A button is busy while its action runs; Restart and Restart to apply are one action.
  // aria-disabled rather than disabled, so that keyboard focus stays on the button.
  const restartButtons = () => [byId('program-restart'), apply];
  async function run(name, button) {
    const busy = name === 'restart' ? restartButtons() : [button];
    if (busy.some((b) => b.getAttribute('aria-disabled') === 'true')) return;
    for (const b of busy) b.setAttribute('aria-disabled', 'true');
    button.setAttribute('aria-busy', 'true');
    try {
      await actions[name]();
    } finally {
      status?.refreshNow();
      progress.textContent = '';
      for (const b of busy) b.setAttribute('aria-disabled', 'false');
      button.removeAttribute('aria-busy');
    }
  }

  for (const button of buttons) button.addEventListener('click', () => run(button.dataset.action, button));
  apply.addEventListener('click', () => run('restart', apply));

  // A live process that started in an earlier second than the newest save still runs
  // with the configuration it read at its start. Start times come in whole seconds, so
  // one started in the save's own second counts as up to date.
  function updateStale() {
    const older = (lastReport?.processes ?? []).filter((p) => {
      if (p.state === 'zombie') return false;
      const started = Date.parse(p.started);
      return Number.isFinite(started) && Math.floor(started / 1000) < Math.floor(savedAt / 1000);
    });
    const show = savedAt > 0 && lastReport?.running === true && older.length > 0;
    if (show) {
      const pids = older.map((p) => p.pid).join(', ');
      const text = ` ${older.length === 1 ? `pid ${pids} started` : `pids ${pids} started`} before it was saved.`;
      if (staleDetail.textContent !== text) staleDetail.textContent = text;
    }
    if (stale.hidden === show) stale.hidden = !show;
  }

  // Until the server names them: what the buttons run, without the paths. Redrawn only
  // when they change, not on every status report.
  let described;
  function describe(programs) {
    const key = JSON.stringify(programs ?? null);
    if (key === described) return;
    described = key;
    const start = programs?.start;
    byId('program-start-runs').replaceChildren(...(start
      ? ['runs ', code(start.command), ' as found on the server\'s PATH: ', foundAt(start), '.']
      : ['runs ', code('zolveran'), ' as found on the server\'s PATH.']));
    const restart = programs?.restart;
    byId('program-restart-runs').replaceChildren(...(restart
      ? ['runs Stop, then the -app program ', code(restart.command), ': ', foundAt(restart), '.']
      : ['runs Stop, then the -app program.']),
    ' (The server\'s restart alone starts another copy beside any that runs.)');
  }
  describe(undefined);

  status?.onReport((report) => {
    lastReport = report;
    describe(report?.programs);
    updateStale();
  });

  return {
    // `when`: the server's time of a save, a restore or the newest version, in ms.
    noteSaved(when) {
      if (!Number.isFinite(when) || when <= savedAt) return;
      savedAt = when;
      updateStale();
    },
  };
}
