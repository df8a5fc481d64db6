// Channel, system, session, request and response logs with their time window and paging.
import { useEffect, useState } from 'preact/hooks';
import { enc, post } from '../api';
import { navigate } from '../router';
import { Card, DataTable, Field, Status, useAction } from '../ui';

const KINDS = [
  { kind: 'system', label: 'System', path: () => 'system/logs', needsKey: false },
  { kind: 'channel', label: 'Channel', path: (k: string) => `streams/logs/${enc(k || 'all')}`, needsKey: true },
  { kind: 'session', label: 'Viewer session', path: (k: string) => `session/logs/${enc(k || 'all')}`, needsKey: true },
  { kind: 'requests', label: 'Client requests', path: (k: string) => `client_requests/logs/${enc(k || 'all')}`, needsKey: true },
  { kind: 'responses', label: 'Client responses', path: (k: string) => `client_responses/logs/${enc(k || 'all')}`, needsKey: true },
];

type Row = Record<string, unknown> & { id?: number };

// The API takes whole hours only: what is typed is rounded down, at least 1.
export function wholeHours(text: string): number {
  const n = Math.floor(Number(text));
  return Number.isFinite(n) && n >= 1 ? n : 1;
}

export function LogsPage(props: { rest: string[] }) {
  const kind = KINDS.find((k) => k.kind === props.rest[0]) || KINDS[0];
  const [key, setKey] = useState(props.rest[1] ? decodeURIComponent(props.rest[1]) : 'all');
  const [hours, setHours] = useState(1);
  const [rows, setRows] = useState<Row[]>([]);
  const [follow, setFollow] = useState(false);
  const action = useAction();

  useEffect(() => setKey(props.rest[1] ? decodeURIComponent(props.rest[1]) : 'all'), [props.rest[0], props.rest[1]]);

  const load = async () => {
    await action.run(async () => {
      const r = await post<Row[]>(kind.path(key), { hours });
      setRows(r);
      return '';
    });
  };
  // Only records newer than the newest held, put in front.
  const loadNewer = async () => {
    const newest = rows.reduce((m, r) => Math.max(m, Number(r.id) || 0), 0);
    await action.run(async () => {
      const r = await post<Row[]>(kind.path(key), { hours, after_id: newest });
      if (r.length) setRows([...r, ...rows]);
      return r.length ? `${r.length} newer records` : 'No newer records';
    });
  };

  useEffect(() => {
    load();
  }, [kind.kind, key, hours]);
  useEffect(() => {
    if (!follow) return;
    const t = setInterval(loadNewer, 3000);
    return () => clearInterval(t);
  }, [follow, rows]);

  return (
    <Card title={`${kind.label} logs`}>
      <div class="tabs">
        {KINDS.map((k) => (
          <button key={k.kind} class={k === kind ? 'tab active' : 'tab'} onClick={() => navigate(`logs/${k.kind}`)}>
            {k.label}
          </button>
        ))}
      </div>
      <div class="inline">
        {kind.needsKey && (
          <Field label={kind.kind === 'channel' ? 'Channel ("all" for every channel)' : 'Filter ("all" for everything)'}>
            <input value={key} onChange={(e) => setKey(e.currentTarget.value || 'all')} />
          </Field>
        )}
        <Field label="Hours back">
          <input
            type="number"
            min={1}
            step={1}
            value={hours}
            onChange={(e) => {
              const h = wholeHours(e.currentTarget.value);
              e.currentTarget.value = String(h);
              setHours(h);
            }}
          />
        </Field>
        <button onClick={load} disabled={action.busy}>
          Refresh
        </button>
        <button class="secondary" onClick={loadNewer} disabled={action.busy}>
          Load newer
        </button>
        <label class="check">
          <input type="checkbox" checked={follow} onChange={(e) => setFollow(e.currentTarget.checked)} />
          Follow
        </label>
      </div>
      <Status error={action.error} notice={action.notice} />
      <p class="muted">{rows.length} records, newest first (at most 1000 per call).</p>
      <DataTable rows={rows} empty="No records in this window." />
    </Card>
  );
}
