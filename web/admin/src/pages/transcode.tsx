// The transcoding editor of one channel: PUT /api/streams/{name}/edit_transcoding.
import { useEffect, useState } from 'preact/hooks';
import { enc, get, put } from '../api';
import { navigate } from '../router';
import { Card, Field, FormButtons, Status, useAction, useLoad } from '../ui';
import type { StreamConfig } from './channels';

interface AudioTrack {
  source_index: number;
  language: string;
  codec: string;
  bitrate: number;
}

type Settings = Record<string, any>;

const TEXT_KEYS = ['resolution', 'video_codec', 'audio_codec', 'preset', 'custom_options'];
const NUMBER_KEYS = ['video_bitrate', 'frame_rate', 'gop_size', 'audio_bitrate'];
const FLAG_KEYS = ['transcode_video_only', 'transcode_audio_only'];

export function TranscodeEditor(props: { name: string }) {
  const loaded = useLoad(() => get<StreamConfig>(`streams/${enc(props.name)}/config`), [props.name]);
  const [enabled, setEnabled] = useState(false);
  const [settings, setSettings] = useState<Settings>({});
  const action = useAction();
  useEffect(() => {
    if (!loaded.data) return;
    setEnabled(loaded.data.transcode);
    setSettings({ ...(loaded.data.transcode_settings || {}) });
  }, [loaded.data]);

  const set = (key: string, value: unknown) => setSettings({ ...settings, [key]: value });
  const tracks: AudioTrack[] = settings.audio_tracks || [];
  const setTrack = (i: number, patch: Partial<AudioTrack>) =>
    set(
      'audio_tracks',
      tracks.map((t, j) => (j === i ? { ...t, ...patch } : t)),
    );

  const submit = async (e: Event) => {
    e.preventDefault();
    const cleaned: Settings = {};
    for (const [k, v] of Object.entries(settings)) cleaned[k] = v === '' ? null : v;
    if (Array.isArray(cleaned.audio_tracks) && cleaned.audio_tracks.length === 0) cleaned.audio_tracks = null;
    const ok = await action.run(() =>
      put(`streams/${enc(props.name)}/edit_transcoding`, { transcode: enabled, transcode_settings: cleaned }),
    );
    if (ok) navigate('channels');
  };

  return (
    <Card title={`Transcoding of ${props.name}`}>
      <Status error={action.error || loaded.error} notice={action.notice} />
      <form class="form" onSubmit={submit}>
        <label class="check">
          <input type="checkbox" checked={enabled} onChange={(e) => setEnabled(e.currentTarget.checked)} />
          Transcode this channel
        </label>
        {TEXT_KEYS.map((k) => (
          <Field key={k} label={k}>
            <input value={settings[k] ?? ''} onInput={(e) => set(k, e.currentTarget.value)} />
          </Field>
        ))}
        {NUMBER_KEYS.map((k) => (
          <Field key={k} label={k}>
            <input
              type="number"
              min={0}
              value={settings[k] ?? ''}
              onInput={(e) => set(k, e.currentTarget.value === '' ? null : Number(e.currentTarget.value))}
            />
          </Field>
        ))}
        {FLAG_KEYS.map((k) => (
          <label key={k} class="check">
            <input type="checkbox" checked={!!settings[k]} onChange={(e) => set(k, e.currentTarget.checked)} />
            {k}
          </label>
        ))}
        <h3>Audio tracks</h3>
        {tracks.map((t, i) => (
          <div class="inline" key={i}>
            <Field label="Source index">
              <input type="number" min={0} value={t.source_index} onInput={(e) => setTrack(i, { source_index: Number(e.currentTarget.value) })} />
            </Field>
            <Field label="Language">
              <input value={t.language} onInput={(e) => setTrack(i, { language: e.currentTarget.value })} />
            </Field>
            <Field label="Codec">
              <input value={t.codec} onInput={(e) => setTrack(i, { codec: e.currentTarget.value })} />
            </Field>
            <Field label="Bit rate">
              <input type="number" min={0} value={t.bitrate} onInput={(e) => setTrack(i, { bitrate: Number(e.currentTarget.value) })} />
            </Field>
            <button type="button" class="small danger" onClick={() => set('audio_tracks', tracks.filter((_, j) => j !== i))}>
              Remove
            </button>
          </div>
        ))}
        <button
          type="button"
          class="secondary small"
          onClick={() => set('audio_tracks', [...tracks, { source_index: tracks.length, language: '', codec: 'aac', bitrate: 128 }])}
        >
          Add audio track
        </button>
        <FormButtons label="Save transcoding" disabled={action.busy || !loaded.data} onCancel={() => navigate('channels')} />
      </form>
    </Card>
  );
}
