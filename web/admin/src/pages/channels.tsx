// Channel table from /api/broadcast_status with every channel operation.
import { useEffect, useState } from 'preact/hooks';
import { del, enc, get, post, put } from '../api';
import { Link, navigate } from '../router';
import { Card, DataTable, Field, FormButtons, Status, confirmed, formatBytes, formatDuration, useAction, useLoad } from '../ui';
import { TranscodeEditor } from './transcode';

export interface StreamInfo {
  resolution: string;
  video_codec: string;
  audio_codec: string;
  audio_tracks: string[];
  audio_bitrates: string[];
  frame_rate: string;
}

export interface StreamStatus {
  name: string;
  title: string;
  is_active: boolean;
  viewers: number;
  incoming_traffic: number;
  outgoing_traffic: number;
  bitrate_kbps: number;
  status: string;
  connection_status: string;
  stream_info: StreamInfo | null;
  uptime: number;
  uptime_start: string | null;
  segment_count: number;
  segments: number[];
  gaps: number[];
  buffer_duration: number;
  source_count: number;
  active_source_index: number;
  transcode: boolean;
  enable_archive: boolean;
}

export interface StreamConfig {
  name: string;
  title: string;
  source_urls: string[];
  active_source_index: number;
  is_active: boolean;
  status: string;
  enable_archive: boolean;
  archive_proxy_source: boolean;
  archive_duration_hours: number | null;
  transcode: boolean;
  transcode_settings: Record<string, unknown>;
  cluster_node: string | null;
}

const EMPTY: StreamConfig = {
  name: '',
  title: '',
  source_urls: [],
  active_source_index: 0,
  is_active: true,
  status: 'always_active',
  enable_archive: false,
  archive_proxy_source: false,
  archive_duration_hours: null,
  transcode: false,
  transcode_settings: {},
  cluster_node: null,
};

function streamInfoText(i: StreamInfo | null): string {
  if (!i) return '—';
  const audio = i.audio_tracks?.length ? ` · audio ${i.audio_tracks.join(', ')}` : i.audio_codec ? ` · ${i.audio_codec}` : '';
  return `${i.resolution} ${i.video_codec} ${i.frame_rate ? `${i.frame_rate} fps` : ''}${audio}`.trim();
}

export function ChannelsPage(props: { rest: string[] }) {
  const [mode, name] = props.rest;
  if (mode === 'add') return <ChannelForm />;
  if (mode === 'edit' && name) return <ChannelForm name={decodeURIComponent(name)} />;
  if (mode === 'transcoding' && name) return <TranscodeEditor name={decodeURIComponent(name)} />;
  return <ChannelTable />;
}

function ChannelTable() {
  const list = useLoad(() => get<StreamStatus[]>('broadcast_status'), [], 3000);
  const action = useAction();
  const act = (fn: () => Promise<unknown>) => action.run(fn).then(() => list.reload());

  const toggle = (s: StreamStatus) => act(() => post(`stream/${enc(s.name)}/toggle/${s.is_active ? 'false' : 'true'}`));
  const restart = (s: StreamStatus) => act(() => post(`streams/${enc(s.name)}/restart`));
  const remove = (s: StreamStatus) => {
    if (confirmed(`Delete channel "${s.name}"? Its definition is removed from channels.json.`))
      act(() => del(`streams/${enc(s.name)}/delete`));
  };
  const restartAll = () => {
    if (confirmed('Restart every active channel?')) act(() => post('restart_streams'));
  };
  const reload = () => act(() => get('reload_config'));

  return (
    <Card
      title="Channels"
      actions={
        <>
          <button onClick={() => navigate('channels/add')}>Add channel</button>
          <button class="secondary" onClick={restartAll} disabled={action.busy}>
            Restart all
          </button>
          <button class="secondary" onClick={reload} disabled={action.busy}>
            Reload channels.json
          </button>
        </>
      }
    >
      <Status error={action.error || list.error} notice={action.notice} />
      {list.data && (
        <DataTable
          rows={list.data as any}
          empty="No channels yet."
          columns={[
            {
              key: 'name',
              label: 'Channel',
              render: (s: StreamStatus) => (
                <div>
                  <strong>{s.name}</strong>
                  <div class="muted">{s.title}</div>
                </div>
              ),
            },
            {
              key: 'state',
              label: 'State',
              render: (s: StreamStatus) => (
                <span class={`badge ${s.is_active ? (s.connection_status === 'active' ? 'ok' : 'warn') : 'off'}`}>
                  {s.is_active ? s.connection_status : 'disabled'}
                </span>
              ),
            },
            { key: 'status', label: 'Mode' },
            { key: 'viewers', label: 'Viewers' },
            { key: 'bitrate_kbps', label: 'Bit rate', render: (s: StreamStatus) => `${Math.round(s.bitrate_kbps)} kbit/s` },
            { key: 'uptime', label: 'Uptime', render: (s: StreamStatus) => formatDuration(s.uptime) },
            {
              key: 'segments',
              label: 'Segments',
              render: (s: StreamStatus) => (
                <span title={s.gaps.length ? `Missing: ${s.gaps.join(', ')}` : ''}>
                  {s.segment_count}
                  {s.gaps.length ? <span class="badge warn">{s.gaps.length} gaps</span> : null}
                </span>
              ),
            },
            {
              key: 'traffic',
              label: 'Traffic in / out',
              render: (s: StreamStatus) => `${formatBytes(s.incoming_traffic)} / ${formatBytes(s.outgoing_traffic)}`,
            },
            { key: 'stream_info', label: 'Stream', render: (s: StreamStatus) => <span class="stream-info">{streamInfoText(s.stream_info)}</span> },
            {
              key: 'actions',
              label: '',
              render: (s: StreamStatus) => (
                <div class="row-actions">
                  <button class="small" onClick={() => toggle(s)} disabled={action.busy}>
                    {s.is_active ? 'Disable' : 'Enable'}
                  </button>
                  <button class="small secondary" onClick={() => restart(s)} disabled={action.busy}>
                    Restart
                  </button>
                  <button class="small secondary" onClick={() => navigate(`channels/edit/${enc(s.name)}`)}>
                    Edit
                  </button>
                  <button class="small secondary" onClick={() => navigate(`channels/transcoding/${enc(s.name)}`)}>
                    Transcoding
                  </button>
                  <Link to={`logs/channel/${enc(s.name)}`} class="small">
                    Logs
                  </Link>
                  <Link to={`archive/${enc(s.name)}`} class="small">
                    Archive
                  </Link>
                  <button class="small danger" onClick={() => remove(s)} disabled={action.busy}>
                    Delete
                  </button>
                </div>
              ),
            },
          ]}
        />
      )}
    </Card>
  );
}

// The server's rule for a channel name; the name is part of every viewer URL.
const NAME_RULE = '2 to 15 characters: letters, digits, _ or -. It is part of the viewer URLs (/{name}/index.m3u8).';

function ChannelForm(props: { name?: string }) {
  const editing = props.name !== undefined;
  const [cfg, setCfg] = useState<StreamConfig>(EMPTY);
  const [sources, setSources] = useState('');
  const action = useAction();
  const loaded = useLoad<StreamConfig | null>(
    () => (editing ? get<StreamConfig>(`streams/${enc(props.name!)}/config`) : Promise.resolve(null)),
    [props.name],
  );
  useEffect(() => {
    if (loaded.data) {
      setCfg({ ...EMPTY, ...loaded.data });
      setSources(loaded.data.source_urls.join('\n'));
    }
  }, [loaded.data]);

  const set = (patch: Partial<StreamConfig>) => setCfg({ ...cfg, ...patch });
  const submit = async (e: Event) => {
    e.preventDefault();
    const body: StreamConfig = {
      ...cfg,
      ...(editing ? { name: props.name! } : {}),
      source_urls: sources
        .split('\n')
        .map((s) => s.trim())
        .filter(Boolean),
    };
    const ok = await action.run(() =>
      editing ? put(`streams/${enc(props.name!)}/edit`, body) : post('streams/add', body),
    );
    if (ok) navigate('channels');
  };

  return (
    <Card title={editing ? `Edit channel ${props.name}` : 'Add channel'}>
      <Status error={action.error || loaded.error} />
      <form class="form" onSubmit={submit}>
        <Field label="Name" hint={editing ? 'A channel keeps its name.' : NAME_RULE}>
          {editing ? (
            // A channel keeps its name: the server refuses an edit that names another one.
            <input value={props.name} readOnly disabled />
          ) : (
            <input value={cfg.name} required onInput={(e) => set({ name: e.currentTarget.value })} />
          )}
        </Field>
        <Field label="Title">
          <input value={cfg.title} onInput={(e) => set({ title: e.currentTarget.value })} />
        </Field>
        <Field label="Source URLs" hint="One per line: hls://, hlss://, tshttp:// or tshttps://">
          <textarea rows={3} value={sources} onInput={(e) => setSources(e.currentTarget.value)} />
        </Field>
        <Field label="Active source index">
          <input
            type="number"
            min={0}
            value={cfg.active_source_index}
            onInput={(e) => set({ active_source_index: Number(e.currentTarget.value) || 0 })}
          />
        </Field>
        <Field label="Start mode">
          <select value={cfg.status} onChange={(e) => set({ status: e.currentTarget.value })}>
            <option value="always_active">always_active</option>
            <option value="on_request">on_request</option>
          </select>
        </Field>
        <label class="check">
          <input type="checkbox" checked={cfg.is_active} onChange={(e) => set({ is_active: e.currentTarget.checked })} />
          Enabled
        </label>
        <label class="check">
          <input
            type="checkbox"
            checked={cfg.enable_archive}
            onChange={(e) => set({ enable_archive: e.currentTarget.checked })}
          />
          Record archive
        </label>
        <Field label="Archive duration (hours)" hint="Empty: the global limits only">
          <input
            type="number"
            min={0}
            value={cfg.archive_duration_hours ?? ''}
            onInput={(e) => set({ archive_duration_hours: e.currentTarget.value === '' ? null : Number(e.currentTarget.value) })}
          />
        </Field>
        <label class="check">
          <input
            type="checkbox"
            checked={cfg.archive_proxy_source}
            onChange={(e) => set({ archive_proxy_source: e.currentTarget.checked })}
          />
          Play the archive from the source server
        </label>
        <Field label="Cluster node" hint="Empty: assigned by the cluster">
          <input
            value={cfg.cluster_node ?? ''}
            onInput={(e) => set({ cluster_node: e.currentTarget.value === '' ? null : e.currentTarget.value })}
          />
        </Field>
        <FormButtons label={editing ? 'Save' : 'Add'} disabled={action.busy} onCancel={() => navigate('channels')} />
      </form>
    </Card>
  );
}
