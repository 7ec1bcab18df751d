// The server's endpoints. Every call resolves to a result value and never throws:
// {ok, status, statusText, text, etag} from the server, or {ok: false, status: 0, error}
// when no answer came. Ping results also carry the parsed report as `json` when there is one.

// Longer than the relay's own 5-second probe limit; short enough that a request the
// server never answers frees its button again.
const requestTimeoutMs = 30000;

// The status is asked each second; one that hangs should not hold up the next for long.
const statusTimeoutMs = 5000;

// The server tries etcd up to three times for 2 s each before it answers 503 with the
// reason, which says more than a timeout here would.
const fleetTimeoutMs = 10000;

function describeFailure(error, timeoutMs) {
  if (error?.name === 'TimeoutError') return `no answer within ${timeoutMs / 1000} seconds`;
  return `the server could not be reached (${error?.message || error})`;
}

// From the origin alone: a page opened as http://user:pass@host/ has those credentials in
// its own address, and fetch refuses any URL that holds them (the browser still sends the
// ones it signed in with).
export const endpoint = (path) => new URL(path, window.location.origin);

async function call(path, { method = 'GET', body, headers, timeoutMs = requestTimeoutMs } = {}) {
  try {
    const response = await fetch(endpoint(path), {
      method,
      body,
      headers,
      cache: 'no-store',
      signal: AbortSignal.timeout(timeoutMs),
    });
    const text = await response.text();
    return {
      ok: response.ok,
      status: response.status,
      statusText: response.statusText,
      text,
      etag: response.headers.get('ETag'),
      // The server's clock at the reply, in ms (NaN without one).
      date: Date.parse(response.headers.get('Date') ?? ''),
    };
  } catch (error) {
    return { ok: false, status: 0, statusText: '', text: '', error: describeFailure(error, timeoutMs) };
  }
}

// "500 Internal Server Error", or the failure when nothing came back.
export function statusLine(result) {
  if (result.status === 0) return 'No answer';
  return `${result.status} ${result.statusText}`.trim();
}

// The server's message as it sent it, without the line feed that ends error replies.
export function messageOf(result) {
  if (result.status === 0) return result.error;
  return result.text.replace(/\n$/, '');
}

export const getConfig = () => call('/api/config');
export const getStatus = () => call('/api/status', { timeoutMs: statusTimeoutMs });
// With `ifMatch` (the ETag the edits started from) the server refuses with 412 when
// someone else has saved since, so no check-then-save gap lets a save through unseen.
export const saveConfig = (text, ifMatch) => call('/api/config', {
  method: 'POST', body: text, headers: ifMatch ? { 'If-Match': ifMatch } : undefined,
});
// 404 from a server that is not in fleet mode.
export const getFleet = () => call('/api/fleet', { timeoutMs: fleetTimeoutMs });
export const getHistory = () => call('/api/config/history');
export const getVersion = (id) => call(`/api/config/history/${encodeURIComponent(id)}`);
// `ifMatch`: the ETag of the file the confirmation compared against.
export const restoreVersion = (id, ifMatch) => call(`/api/config/history/${encodeURIComponent(id)}/restore`, {
  method: 'POST', headers: ifMatch ? { 'If-Match': ifMatch } : undefined,
});
export const startProgram = () => call('/api/start', { method: 'POST' });
export const stopProgram = () => call('/api/stop', { method: 'POST' });
export const restartProgram = () => call('/api/restart', { method: 'POST' });

// Reports come with 200 (up), 502 (bad status) and 503 (unreachable).
const reportStatuses = [200, 502, 503];

export async function ping(bind, protocol) {
  const result = await call(`/_ping?${new URLSearchParams({ bind, protocol })}`);
  if (reportStatuses.includes(result.status)) {
    try {
      result.json = JSON.parse(result.text);
    } catch {
      // Not a report after all; the caller shows the text as it came.
    }
  }
  return result;
}
