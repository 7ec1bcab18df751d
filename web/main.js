// Sets up the three panels and guards unsaved configuration edits.
import { setUpConfigPanel } from './config-panel.js';
import { setUpProgramPanel } from './program-panel.js';
import { setUpProgramStatus } from './program-status.js';
import { setUpPingPanel } from './ping-panel.js';

const config = setUpConfigPanel();
setUpProgramPanel(setUpProgramStatus());
setUpPingPanel();

window.addEventListener('beforeunload', (event) => {
  if (!config.hasUnsavedEdits()) return;
  event.preventDefault();
  event.returnValue = '';
});
