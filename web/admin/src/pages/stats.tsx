// Current system figures and their history as charts.
import { useMemo, useState } from 'preact/hooks';
import { get, post } from '../api';
import { TimeChart } from '../chart';
import { Card, Field, NamedRows, Status, formatBytes, formatDuration, useLoad } from '../ui';

interface Sample {
  cpu_usage: number | null;
  memory_total: number;
  memory_used: number;
  disk_total: number;
  disk_used: number;
  network_in: number | null;
  network_out: number | null;
  uptime: number;
  timestamp: number;
}

const round = (v: number | null, decimals: number) => (v === null || v === undefined ? null : +v.toFixed(decimals));

const WINDOWS = [
  { label: 'Last hour', hours: 1 },
  { label: 'Last 6 hours', hours: 6 },
  { label: 'Last 24 hours', hours: 24 },
  { label: 'Last 7 days', hours: 168 },
];

export function StatsPage() {
  const current = useLoad(() => get('system_stats'), [], 5000);
  const [hours, setHours] = useState(1);
  const [range, setRange] = useState<[number, number]>([0, 0]);
  const history = useLoad(() => {
    const end = Date.now();
    const start = end - hours * 3600_000;
    setRange([start, end]);
    return post<Sample[]>('system_stats_history', { start_time: String(start), end_time: String(end) });
  }, [hours]);

  const rows = history.data || [];
  const times = useMemo(() => rows.map((r) => r.timestamp), [rows]);
  const charts = useMemo(
    () => [
      { title: 'CPU', unit: '%', series: [{ label: 'CPU', values: rows.map((r) => round(r.cpu_usage, 1)) }] },
      {
        title: 'Memory',
        unit: 'MiB',
        series: [{ label: 'Used', values: rows.map((r) => Math.round(r.memory_used / 1048576)) }],
      },
      {
        title: 'Network',
        unit: 'Mbit/s',
        series: [
          { label: 'In', values: rows.map((r) => round(r.network_in, 3)) },
          { label: 'Out', values: rows.map((r) => round(r.network_out, 3)) },
        ],
      },
      { title: 'Disk', unit: 'GiB', series: [{ label: 'Used', values: rows.map((r) => +(r.disk_used / 1073741824).toFixed(2)) }] },
    ],
    [rows],
  );
  const c = current.data as SystemNow | undefined;
  return (
    <>
      <Card title="System now">
        <Status error={current.error} />
        {c && <SystemTable now={c} />}
      </Card>
      <Card title="History">
        <Field label="Window">
          <select value={hours} onChange={(e) => setHours(Number(e.currentTarget.value))}>
            {WINDOWS.map((w) => (
              <option key={w.hours} value={w.hours}>
                {w.label}
              </option>
            ))}
          </select>
        </Field>
        <Status error={history.error} />
        {rows.length === 0 && !history.error && <p class="muted">No samples in this window yet.</p>}
        {rows.length > 0 && charts.map((ch) => <TimeChart key={ch.title} title={ch.title} unit={ch.unit} times={times} range={range} series={ch.series} />)}
      </Card>
    </>
  );
}

interface SystemNow {
  active_sessions?: number;
  active_streams?: number;
  total_streams?: number;
  cpu_usage?: number | null;
  memory_total?: number;
  memory_used?: number;
  disk_total?: number;
  disk_used?: number;
  disk_archive_ops?: Record<string, number>;
  network_in?: number | null;
  network_out?: number | null;
  uptime?: number;
  timestamp?: number;
  traffic?: {
    incoming_rate_mbps?: number;
    outgoing_rate_mbps?: number;
    total_incoming_bytes?: number;
    total_outgoing_bytes?: number;
    session_start_time?: string;
  };
  stats_system?: {
    collection_count?: number;
    collection_errors?: number;
    db_save_count?: number;
    db_save_errors?: number;
    last_collection_time?: number;
    last_db_save_time?: number;
  };
}

// A figure with a fixed number of decimals, or a dash when it is missing.
function fixed(v: number | null | undefined, decimals: number, unit: string): string {
  if (v === null || v === undefined || !isFinite(v)) return '—';
  return `${v.toFixed(decimals)} ${unit}`;
}

function share(used: number | undefined, total: number | undefined): string {
  if (used === undefined || total === undefined) return '—';
  const percent = total > 0 ? ` (${((used / total) * 100).toFixed(1)} %)` : '';
  return `${formatBytes(used)} of ${formatBytes(total)}${percent}`;
}

const timeOf = (ms: number | undefined) => (ms ? new Date(ms).toLocaleString() : '—');

// The current figures as rows of name and value with its unit.
function SystemTable(props: { now: SystemNow }) {
  const c = props.now;
  const t = c.traffic || {};
  const k = c.stats_system || {};
  const archive = Object.entries(c.disk_archive_ops || {});
  const rows: [string, string][] = [
    ['CPU', fixed(c.cpu_usage, 1, '%')],
    ['Memory', share(c.memory_used, c.memory_total)],
    ['Disk', share(c.disk_used, c.disk_total)],
    ['Network in (host)', fixed(c.network_in, 2, 'Mbit/s')],
    ['Network out (host)', fixed(c.network_out, 2, 'Mbit/s')],
    ['Server traffic in', `${fixed(t.incoming_rate_mbps, 2, 'Mbit/s')}, ${formatBytes(t.total_incoming_bytes)} in total`],
    ['Server traffic out', `${fixed(t.outgoing_rate_mbps, 2, 'Mbit/s')}, ${formatBytes(t.total_outgoing_bytes)} in total`],
    ...archive.map(([disk, ops]): [string, string] => [`Archive writes ${disk}`, fixed(ops, 1, 'writes/s')]),
    ['Channels', `${c.active_streams ?? '—'} active of ${c.total_streams ?? '—'}`],
    ['Viewer sessions', `${c.active_sessions ?? '—'} active`],
    ['Uptime', formatDuration(c.uptime)],
    ['Sample taken', timeOf(c.timestamp)],
    ['Samples', `${k.collection_count ?? '—'} taken, ${k.collection_errors ?? '—'} failed; last ${timeOf(k.last_collection_time)}`],
    ['Samples saved', `${k.db_save_count ?? '—'} saved, ${k.db_save_errors ?? '—'} failed; last ${timeOf(k.last_db_save_time)}`],
  ];
  return <NamedRows rows={rows} class="system-now" />;
}
