// Times as the browser's locale writes them, the same in every panel.

export const formatTimeOfDay = (when) => when.toLocaleTimeString();
export const formatDateTime = (when) => when.toLocaleString();

// A <time> element whose text is the time of day ("22:51:03", or "10:51:03 PM").
export const timeOfDay = (when) => timeElement(when, formatTimeOfDay(when));

// A <time> element with the date as well, for what may lie days back.
export const dateTime = (when) => timeElement(when, formatDateTime(when));

function timeElement(when, text) {
  const time = document.createElement('time');
  time.dateTime = when.toISOString();
  time.textContent = text;
  return time;
}
