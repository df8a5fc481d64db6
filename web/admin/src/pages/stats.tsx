// Current system figures and their history as charts.
import { useMemo, useState } from 'preact/hooks';
import { get, post } from '../api';
import { TimeChart } from '../chart';
import { Card, Field, JsonView, Status, formatBytes, formatDuration, useLoad } from '../ui';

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
      { title: 'CPU', unit: '%', series: [{ label: 'CPU', values: rows.map((r) => r.cpu_usage) }] },
      {
        title: 'Memory',
        unit: 'MiB',
        series: [{ label: 'Used', values: rows.map((r) => Math.round(r.memory_used / 1048576)) }],
      },
      {
        title: 'Network',
        series: [
          { label: 'In', values: rows.map((r) => r.network_in) },
          { label: 'Out', values: rows.map((r) => r.network_out) },
        ],
      },
      { title: 'Disk', unit: 'GiB', series: [{ label: 'Used', values: rows.map((r) => +(r.disk_used / 1073741824).toFixed(2)) }] },
    ],
    [rows],
  );
  const c = current.data as any;
  return (
    <>
      <Card title="System now">
        <Status error={current.error} />
        {c && (
          <div class="figures">
            {'cpu_usage' in c && <Figure label="CPU" value={`${c.cpu_usage ?? '—'} %`} />}
            {'memory_used' in c && <Figure label="Memory" value={`${formatBytes(c.memory_used)} of ${formatBytes(c.memory_total)}`} />}
            {'disk_used' in c && <Figure label="Disk" value={`${formatBytes(c.disk_used)} of ${formatBytes(c.disk_total)}`} />}
            {'uptime' in c && <Figure label="Uptime" value={formatDuration(c.uptime)} />}
          </div>
        )}
        {c && <JsonView value={c} />}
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

function Figure(props: { label: string; value: string }) {
  return (
    <div class="figure">
      <span class="muted">{props.label}</span>
      <strong>{props.value}</strong>
    </div>
  );
}
