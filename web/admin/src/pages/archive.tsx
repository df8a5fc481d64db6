// Archive chunks of a recent window and the whole archive map of one channel.
import { useState } from 'preact/hooks';
import { enc, get } from '../api';
import { navigate } from '../router';
import { Card, DataTable, Field, Status, formatBytes, formatDuration, useLoad } from '../ui';
import type { StreamStatus } from './channels';

const PERIODS = ['1hour', '12hour', '24hour', 'max'];

type ArchiveHour = {
  hour: number;
  segment_count: number;
  size_bytes: number;
  duration_secs: number;
  first_timestamp: number;
  last_timestamp: number;
  first_time: string;
  last_time: string;
  avg_bitrate_kbps: number;
};
type ArchiveDay = {
  date: string;
  hours: ArchiveHour[];
  total_segments: number;
  total_size_bytes: number;
  total_duration_secs: number;
  coverage_percent: number;
};
type ArchiveGap = { start_time: string; end_time: string; start_timestamp: number; end_timestamp: number; duration_secs: number };
type ArchiveMap = {
  stream_name: string;
  total_duration_secs: number;
  total_size_bytes: number;
  total_segments: number;
  total_iframes: number;
  first_timestamp: number | null;
  last_timestamp: number | null;
  first_time: string | null;
  last_time: string | null;
  days: ArchiveDay[];
  gaps: ArchiveGap[];
};

// From the first recorded moment to the last: recorded hours in one colour, gaps in another.
function TimeBar(props: { map: ArchiveMap }) {
  const { first_timestamp: from, last_timestamp: to } = props.map;
  if (from === null || to === null || to <= from) return null;
  const span = to - from;
  const at = (t: number) => `${(Math.min(Math.max(t - from, 0), span) / span) * 100}%`;
  const width = (a: number, b: number) => `${(Math.max(Math.min(b, to) - Math.max(a, from), 0) / span) * 100}%`;
  const hours = props.map.days.flatMap((d) => d.hours);
  return (
    <div class="timebar" role="img" aria-label={`Recorded from ${props.map.first_time} to ${props.map.last_time}`}>
      {hours.map((h, i) => (
        <span
          key={`h${i}`}
          class="recorded"
          style={{ left: at(h.first_timestamp), width: width(h.first_timestamp, h.last_timestamp) }}
          title={`${h.first_time} – ${h.last_time}: ${h.segment_count} segments`}
        />
      ))}
      {props.map.gaps.map((g, i) => (
        <span
          key={`g${i}`}
          class="gap"
          style={{ left: at(g.start_timestamp), width: width(g.start_timestamp, g.end_timestamp) }}
          title={`Gap ${g.start_time} – ${g.end_time}`}
        />
      ))}
      <small class="from">{props.map.first_time}</small>
      <small class="to">{props.map.last_time}</small>
    </div>
  );
}

function ArchiveMapView(props: { map: ArchiveMap }) {
  const m = props.map;
  return (
    <>
      <DataTable
        rows={[m]}
        columns={[
          { key: 'first_time', label: 'From' },
          { key: 'last_time', label: 'To' },
          { key: 'total_duration_secs', label: 'Recorded', render: (r: ArchiveMap) => formatDuration(r.total_duration_secs) },
          { key: 'total_size_bytes', label: 'Size', render: (r: ArchiveMap) => formatBytes(r.total_size_bytes) },
          { key: 'total_segments', label: 'Segments' },
          { key: 'total_iframes', label: 'I-frames' },
        ]}
      />
      <TimeBar map={m} />
      <h3>Days</h3>
      <DataTable
        rows={m.days}
        empty="Nothing recorded."
        columns={[
          { key: 'date', label: 'Date' },
          { key: 'hours', label: 'Hours recorded', render: (d: ArchiveDay) => d.hours.map((h) => h.hour).join(', ') },
          { key: 'total_segments', label: 'Segments' },
          { key: 'total_duration_secs', label: 'Recorded', render: (d: ArchiveDay) => formatDuration(d.total_duration_secs) },
          { key: 'total_size_bytes', label: 'Size', render: (d: ArchiveDay) => formatBytes(d.total_size_bytes) },
          { key: 'coverage_percent', label: 'Coverage', render: (d: ArchiveDay) => `${d.coverage_percent.toFixed(1)} %` },
        ]}
      />
      <h3>Gaps</h3>
      <DataTable
        rows={m.gaps}
        empty="No gaps."
        columns={[
          { key: 'start_time', label: 'From' },
          { key: 'end_time', label: 'To' },
          { key: 'duration_secs', label: 'Length', render: (g: ArchiveGap) => formatDuration(g.duration_secs) },
        ]}
      />
    </>
  );
}

export function ArchivePage(props: { rest: string[] }) {
  const name = props.rest[0] ? decodeURIComponent(props.rest[0]) : '';
  const channels = useLoad(() => get<StreamStatus[]>('broadcast_status'), []);
  const [period, setPeriod] = useState('1hour');
  const chunks = useLoad(() => (name ? get<any[]>(`archive_chunks/${enc(name)}?period=${enc(period)}`) : Promise.resolve([])), [name, period]);
  const map = useLoad(() => (name ? get<ArchiveMap>(`archive_map/${enc(name)}`) : Promise.resolve(undefined)), [name]);
  return (
    <>
      <Card title="Archive">
        <Status error={channels.error} />
        <div class="inline">
          <Field label="Channel">
            <select value={name} onChange={(e) => navigate(`archive/${enc(e.currentTarget.value)}`)}>
              <option value="">Choose a channel</option>
              {(channels.data || []).map((c) => (
                <option key={c.name} value={c.name}>
                  {c.name}
                </option>
              ))}
            </select>
          </Field>
          <Field label="Window">
            <select value={period} onChange={(e) => setPeriod(e.currentTarget.value)}>
              {PERIODS.map((p) => (
                <option key={p}>{p}</option>
              ))}
            </select>
          </Field>
        </div>
      </Card>
      {name && (
        <Card title={`Chunks of ${name}`}>
          <Status error={chunks.error} />
          <DataTable
            rows={chunks.data || []}
            empty="No archive chunks in this window."
            columns={[
              { key: 'start_time', label: 'Start' },
              { key: 'end_time', label: 'End' },
              { key: 'duration_ms', label: 'Duration (ms)' },
              { key: 'size', label: 'Size', render: (c: any) => formatBytes(c.size) },
              { key: 'status', label: 'Status' },
              { key: 'iframe', label: 'I-frame' },
            ]}
          />
        </Card>
      )}
      {name && (
        <Card title={`Archive map of ${name}`}>
          <Status error={map.error} />
          {map.data !== undefined && <ArchiveMapView map={map.data} />}
        </Card>
      )}
    </>
  );
}
