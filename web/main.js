// Sets up the panels, lets them tell each other of saves, and guards unsaved
// configuration edits. Each panel is a module of its own that owns its part of the page.
import { setUpConfigPanel } from './config-panel.js';
import { setUpFleetPanel } from './fleet-panel.js';
import { setUpHistoryPanel } from './history-panel.js';
import { setUpProgramPanel } from './program-panel.js';
import { setUpProgramStatus } from './program-status.js';
import { setUpPingPanel } from './ping-panel.js';

const status = setUpProgramStatus();
const program = setUpProgramPanel(status);
const fleet = setUpFleetPanel();
let history;
const config = setUpConfigPanel({
  onSaved: (when) => {
    program.noteSaved(when);
    history?.refresh();
    fleet.noteSaved();
  },
});
history = setUpHistoryPanel({
  onNewest: (when) => program.noteSaved(when),
  onRestored: (when, id) => {
    program.noteSaved(when);
    fleet.noteSaved();
    config.changedOnServer(`Version ${id} was restored.`);
  },
});
status.onReport((report) => history.noteStatus(report?.history));
setUpPingPanel();

window.addEventListener('beforeunload', (event) => {
  if (!config.hasUnsavedEdits()) return;
  event.preventDefault();
  event.returnValue = '';
});
