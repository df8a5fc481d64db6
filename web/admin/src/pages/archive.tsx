// Archive chunks of a recent window and the whole archive map of one channel.
import { useState } from 'preact/hooks';
import { enc, get } from '../api';
import { navigate } from '../router';
import { Card, DataTable, Field, JsonView, Status, formatBytes, useLoad } from '../ui';
import type { StreamStatus } from './channels';

const PERIODS = ['1hour', '12hour', '24hour', 'max'];

export function ArchivePage(props: { rest: string[] }) {
  const name = props.rest[0] ? decodeURIComponent(props.rest[0]) : '';
  const channels = useLoad(() => get<StreamStatus[]>('broadcast_status'), []);
  const [period, setPeriod] = useState('1hour');
  const chunks = useLoad(() => (name ? get<any[]>(`archive_chunks/${enc(name)}?period=${enc(period)}`) : Promise.resolve([])), [name, period]);
  const map = useLoad(() => (name ? get(`archive_map/${enc(name)}`) : Promise.resolve(undefined)), [name]);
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
          {map.data !== undefined && <JsonView value={map.data} />}
        </Card>
      )}
    </>
  );
}
