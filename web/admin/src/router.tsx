// Client-side routes below the admin path, on the history API.
import { useEffect, useState } from 'preact/hooks';
import { ADMIN_PATH } from './api';

function relativePath(): string {
  const p = window.location.pathname;
  const base = ADMIN_PATH.endsWith('/') ? ADMIN_PATH : `${ADMIN_PATH}/`;
  if (p.startsWith(base)) return p.slice(base.length);
  if (p === base.slice(0, -1)) return '';
  return p.replace(/^\//, '');
}

const listeners = new Set<(p: string) => void>();

export function navigate(rel: string, replace = false) {
  const url = ADMIN_PATH + rel;
  if (replace) window.history.replaceState(null, '', url);
  else window.history.pushState(null, '', url);
  listeners.forEach((l) => l(relativePath()));
}

window.addEventListener('popstate', () => listeners.forEach((l) => l(relativePath())));

export function usePath(): string {
  const [path, setPath] = useState(relativePath());
  useEffect(() => {
    listeners.add(setPath);
    return () => {
      listeners.delete(setPath);
    };
  }, []);
  return path;
}

export function Link(props: { to: string; class?: string; children: any }) {
  return (
    <a
      href={ADMIN_PATH + props.to}
      class={props.class}
      onClick={(e) => {
        if (e.button !== 0 || e.metaKey || e.ctrlKey) return;
        e.preventDefault();
        navigate(props.to);
      }}
    >
      {props.children}
    </a>
  );
}
