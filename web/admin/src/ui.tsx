// Shared pieces of the pages: loading with errors, tables, forms, formatting.
import type { ComponentChildren } from 'preact';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';

export function useLoad<T>(load: () => Promise<T>, deps: unknown[] = [], refreshMs?: number) {
  const [data, setData] = useState<T | undefined>(undefined);
  const [error, setError] = useState<string>('');
  const [loading, setLoading] = useState(true);
  const seq = useRef(0);
  const reload = useCallback(async () => {
    const mine = ++seq.current;
    setLoading(true);
    try {
      const d = await load();
      if (mine === seq.current) {
        setData(d);
        setError('');
      }
    } catch (e) {
      if (mine === seq.current) setError((e as Error).message);
    } finally {
      if (mine === seq.current) setLoading(false);
    }
  }, deps);
  useEffect(() => {
    reload();
    if (!refreshMs) return;
    const t = setInterval(reload, refreshMs);
    return () => clearInterval(t);
  }, [reload]);
  return { data, error, loading, reload, setData };
}

// Runs one action at a time and keeps its outcome for display.
export function useAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  const run = useCallback(async (action: () => Promise<unknown>, success?: (r: any) => string) => {
    setBusy(true);
    setError('');
    setNotice('');
    try {
      const r = await action();
      const text = success ? success(r) : typeof r === 'string' ? r : '';
      setNotice(text);
      return true;
    } catch (e) {
      setError((e as Error).message);
      return false;
    } finally {
      setBusy(false);
    }
  }, []);
  return { busy, error, notice, run, setError, setNotice };
}

export function ErrorBox(props: { error?: string }) {
  if (!props.error) return null;
  return (
    <div class="error" role="alert">
      {props.error}
    </div>
  );
}

export function Notice(props: { text?: string }) {
  if (!props.text) return null;
  return (
    <div class="notice" role="status">
      {props.text}
    </div>
  );
}

export function Status(props: { error?: string; notice?: string }) {
  return (
    <>
      <ErrorBox error={props.error} />
      <Notice text={props.notice} />
    </>
  );
}

export function Card(props: { title: string; actions?: ComponentChildren; children: ComponentChildren }) {
  return (
    <section class="card">
      <header>
        <h2>{props.title}</h2>
        <div class="actions">{props.actions}</div>
      </header>
      {props.children}
    </section>
  );
}

export function JsonView(props: { value: unknown }) {
  return <pre class="json">{JSON.stringify(props.value, null, 2)}</pre>;
}

const isPlainObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v);

// Any reply as tables: an object as rows of name and value, a list of objects as a
// table with a column per key, nested values as tables of their own.
// Names and their readable values, one row each.
export function NamedRows(props: { rows: [string, string][]; class?: string }) {
  return (
    <div class="table-wrap">
      <table class={props.class ? `kv ${props.class}` : 'kv'}>
        <tbody>
          {props.rows.map(([name, value]) => (
            <tr key={name}>
              <th scope="row">{name}</th>
              <td>{value}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

export function ValueTable(props: { value: unknown }) {
  const v = props.value;
  if (Array.isArray(v)) {
    if (!v.length) return <p class="muted">None.</p>;
    if (v.every(isPlainObject)) {
      const keys = Array.from(new Set(v.flatMap((r) => Object.keys(r))));
      return (
        <DataTable
          rows={v}
          columns={keys.map((key) => ({
            key,
            label: key,
            render: (r: any) => (typeof r[key] === 'object' && r[key] !== null ? <ValueTable value={r[key]} /> : cell(r[key])),
          }))}
        />
      );
    }
    return <span>{v.map(cell).join(', ')}</span>;
  }
  if (!isPlainObject(v)) return <span>{cell(v)}</span>;
  const entries = Object.entries(v);
  if (!entries.length) return <p class="muted">Nothing to show.</p>;
  return (
    <div class="table-wrap">
      <table class="kv">
        <tbody>
          {entries.map(([k, x]) => (
            <tr key={k}>
              <th scope="row">{k}</th>
              <td>{typeof x === 'object' && x !== null ? <ValueTable value={x} /> : cell(x)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

// A table of objects: given columns, or every key of the rows.
export function DataTable(props: {
  rows: Record<string, unknown>[];
  columns?: { key: string; label?: string; render?: (row: any) => ComponentChildren }[];
  empty?: string;
}) {
  const rows = props.rows || [];
  const columns =
    props.columns ||
    Array.from(new Set(rows.flatMap((r) => Object.keys(r)))).map((key) => ({ key, label: key, render: undefined }));
  if (!rows.length) return <p class="muted">{props.empty || 'Nothing to show.'}</p>;
  return (
    <div class="table-wrap">
      <table>
        <thead>
          <tr>
            {columns.map((c) => (
              <th key={c.key}>{c.label ?? c.key}</th>
            ))}
          </tr>
        </thead>
        <tbody>
          {rows.map((r, i) => (
            <tr key={i}>
              {columns.map((c) => (
                <td key={c.key}>{c.render ? c.render(r) : cell(r[c.key])}</td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

export function cell(v: unknown): string {
  if (v === null || v === undefined) return '—';
  if (typeof v === 'object') return JSON.stringify(v);
  return String(v);
}

export function formatBytes(n: number | undefined | null): string {
  if (n === null || n === undefined || !isFinite(n)) return '—';
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let v = n;
  let u = 0;
  while (Math.abs(v) >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return `${v.toFixed(u ? 1 : 0)} ${units[u]}`;
}

export function formatDuration(seconds: number | undefined | null): string {
  if (seconds === null || seconds === undefined || !isFinite(seconds)) return '—';
  const s = Math.max(0, Math.floor(seconds));
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  return (d ? `${d}d ` : '') + `${String(h).padStart(2, '0')}:${String(m).padStart(2, '0')}:${String(sec).padStart(2, '0')}`;
}

export function Field(props: { label: string; children: ComponentChildren; hint?: string }) {
  return (
    <label class="field">
      <span>{props.label}</span>
      {props.children}
      {props.hint && <small class="muted">{props.hint}</small>}
    </label>
  );
}

export function FormButtons(props: { label: string; disabled?: boolean; onCancel: () => void }) {
  return (
    <div class="buttons">
      <button type="submit" disabled={props.disabled}>
        {props.label}
      </button>
      <button type="button" class="secondary" onClick={props.onCancel}>
        Cancel
      </button>
    </div>
  );
}

// The text of an action's reply: a plain-text body, or its "message".
export const describeReply = (r: any): string => (typeof r === 'string' ? r : r?.message || JSON.stringify(r));

export function confirmed(text: string): boolean {
  return window.confirm(text);
}
