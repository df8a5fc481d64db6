// Calls of the admin API on the page's own origin, with the session cookie.
declare global {
  interface Window {
    ADMIN_PATH?: string;
    APP_VERSION?: string;
    SERVER_ADDRESS?: string;
  }
}

export const ADMIN_PATH: string = window.ADMIN_PATH || '/admin/';
export const APP_VERSION: string = window.APP_VERSION || '';

export class ApiError extends Error {
  constructor(public status: number, message: string) {
    super(message);
  }
}

let onLoggedOut: () => void = () => {};
export function whenLoggedOut(handler: () => void) {
  onLoggedOut = handler;
}

// The text an error reply carries: its "message" (and "details"), else the body itself.
function errorText(status: number, statusText: string, body: unknown): string {
  if (body && typeof body === 'object' && 'message' in body) {
    const b = body as { message: unknown; details?: unknown };
    const details = typeof b.details === 'string' && b.details ? `: ${b.details}` : '';
    return `${String(b.message)}${details} (HTTP ${status})`;
  }
  if (typeof body === 'string' && body.trim()) return `${body.trim()} (HTTP ${status})`;
  return `${statusText || 'Request failed'} (HTTP ${status})`;
}

// A guarded route answers a missing login with a redirect; fetch must not follow it.
export async function api<T = any>(method: string, path: string, body?: unknown): Promise<T> {
  const init: RequestInit = { method, credentials: 'same-origin', redirect: 'manual' };
  if (body !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  let res: Response;
  try {
    res = await fetch(`/api/${path}`, init);
  } catch (e) {
    throw new ApiError(0, `Cannot reach the server: ${(e as Error).message}`);
  }
  if (res.type === 'opaqueredirect' || res.status === 302) {
    onLoggedOut();
    throw new ApiError(401, 'Your login has ended; please log in again.');
  }
  const text = await res.text();
  let data: unknown = text;
  if (text && (res.headers.get('content-type') || '').includes('json')) {
    try {
      data = JSON.parse(text);
    } catch {
      data = text;
    }
  }
  if (!res.ok) throw new ApiError(res.status, errorText(res.status, res.statusText, data));
  return data as T;
}

export const get = <T = any>(path: string) => api<T>('GET', path);
export const post = <T = any>(path: string, body?: unknown) => api<T>('POST', path, body);
export const put = <T = any>(path: string, body?: unknown) => api<T>('PUT', path, body);
export const del = <T = any>(path: string) => api<T>('DELETE', path);

export const enc = encodeURIComponent;
