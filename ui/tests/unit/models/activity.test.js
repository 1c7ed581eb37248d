import { describe, expect, it } from 'vitest';
import {
  activeModels,
  activityProgressPercent,
  activityQueueLabel,
  activityRank,
  activityRowView,
  activityStatusLabel,
  activityTone,
  activityTooltip,
  busyPhaseLabel,
  homeActiveModels,
  isActiveModel,
  requestPillText,
  showActivityProgress,
  sortByActivity
} from '$lib/models/activity.js';
import { statusModel as model } from './fixtures/statusModel.js';

describe('ranking and the active list', () => {
  it.each([
    [{ processing: true, loading: true }, 0],
    [{ loading: true, phase: 'thinking' }, 1],
    [{ phase: ' rerank ' }, 2],
    [{ loaded: true }, 3],
    [{ phase: '   ' }, 3]
  ])('activityRank %o = %i', (fields, rank) => {
    expect(activityRank(model(fields))).toBe(rank);
  });

  it('sorts processing, loading, phase, loaded and keeps ties in input order', () => {
    const list = [
      model({ name: 'loaded-a', loaded: true }),
      model({ name: 'phase', phase: 'rerank', loaded: true }),
      model({ name: 'loaded-b', loaded: true }),
      model({ name: 'loading', loading: true }),
      model({ name: 'busy', processing: true, loaded: true }),
      model({ name: 'loaded-c', loaded: true })
    ];
    const sorted = sortByActivity(list).map((m) => m.name);
    expect(sorted).toEqual(['busy', 'loading', 'phase', 'loaded-a', 'loaded-b', 'loaded-c']);
    expect(list[0].name).toBe('loaded-a');
  });

  it('counts as active only with a flag or a phase', () => {
    expect(isActiveModel(model({}))).toBe(false);
    expect(isActiveModel(model({ phase: ' x ' }))).toBe(true);
    expect(activeModels(null)).toEqual([]);
    const status = { models: [model({ name: 'idle' }), model({ name: 'on', loaded: true })] };
    expect(activeModels(status).map((m) => m.name)).toEqual(['on']);
  });

  it('puts the model this dashboard is loading into the list at once', () => {
    const idle = model({ name: 'idle' });
    const status = { models: [model({ name: 'on', loaded: true }), idle] };
    const list = homeActiveModels(status, { modelId: idle.id, op: 'load', startedAt: 1 });
    expect(list.map((m) => [m.name, m.loading, m.load_percent])).toEqual([
      ['idle', true, 0],
      ['on', false, null]
    ]);
    expect(idle.loading).toBe(false);
    // An unload in flight and a model missing from the snapshot add nothing.
    expect(homeActiveModels(status, { modelId: idle.id, op: 'unload' })).toHaveLength(1);
    expect(homeActiveModels(status, { modelId: 'ollama:gone', op: 'load' })).toHaveLength(1);
  });
});

describe('labels of a model', () => {
  it('gives the queue label with the larger of requests and queue + 1', () => {
    const one = model({ queue_count: 2, active_requests: [{ id: '7', phase: 'generating' }] });
    expect(activityQueueLabel('en', one)).toBe('Queue (2/3)');
    const many = model({ queue_count: 1, active_requests: [{}, {}, {}] });
    expect(activityQueueLabel('en', many)).toBe('Queue (1/3)');
    expect(activityQueueLabel('en', model({ queue_count: 0 }))).toBeNull();
  });

  it.each([
    [{ id: '3', phase: 'processing', progress_percent: 12.5 }, '3 PROCESSING PROMPT 12.50%'],
    [{ id: '3', phase: 'processing', progress_percent: 0 }, '3 PROCESSING PROMPT'],
    [{ id: '4', phase: 'generating', completion_tokens: 17 }, '4 GEN 17 tok'],
    [{ id: '4', phase: 'thinking', completion_tokens: 0 }, '4 Thinking'],
    [{ id: '5', phase: 'embedding' }, '5 Computing embedding'],
    [{ id: '6', phase: 'rerank' }, '6 Processing']
  ])('request pill %o', (request, text) => {
    expect(requestPillText('en', request)).toBe(text);
  });

  it.each([
    ['thinking', 'Thinking'],
    ['generating', 'Generating'],
    ['embedding', 'Computing embedding'],
    ['processing', 'Processing'],
    ['constructor', 'Processing'],
    [undefined, 'Processing']
  ])('busy badge of phase %s', (phase, text) => {
    expect(busyPhaseLabel('en', phase)).toBe(text);
  });

  it('takes the largest of load and request progress, rounded', () => {
    const m = model({ load_percent: 40, active_requests: [{ progress_percent: 55.4 }] });
    expect(activityProgressPercent(m)).toBe(55);
    expect(activityProgressPercent(model({ load_percent: null }))).toBe(0);
  });

  it.each([
    [{ loading: true, phase: 'thinking' }, 'LOADING', 'load'],
    [{ processing: true, phase: 'generating' }, 'Generating', 'active'],
    [{ processing: true, phase: 'processing' }, 'PROCESSING PROMPT', 'warn'],
    [{ processing: true, phase: '' }, 'Processing', 'warn'],
    [{ processing: false, phase: 'rerank' }, 'Processing', 'idle'],
    [{ loaded: true, queue_count: 1 }, 'Queue', 'idle'],
    [{ loaded: true }, 'loaded', 'idle'],
    [{}, '', 'idle']
  ])('status and tone of %o', (fields, label, tone) => {
    expect(activityStatusLabel('en', model(fields))).toBe(label);
    expect(activityTone(model(fields))).toBe(tone);
  });

  it('shows progress only for a load or a prompt being read', () => {
    expect(showActivityProgress('en', model({ loading: true }), 3)).toBe(true);
    expect(showActivityProgress('en', model({ loading: true }), 0)).toBe(false);
    const gen = model({ processing: true, active_requests: [{ phase: 'generating', progress_percent: 50 }] });
    expect(showActivityProgress('en', gen, 50)).toBe(false);
    const second = model({
      active_requests: [{ phase: 'generating' }, { phase: 'processing', progress_percent: 20 }]
    });
    expect(showActivityProgress('en', second, 20)).toBe(true);
  });
});

describe('row view and tooltip', () => {
  it('switches from the queue label to request pills at two requests', () => {
    const two = model({
      processing: true,
      queue_count: 4,
      active_requests: [
        { id: '1', phase: 'generating', completion_tokens: 5, tokens_per_sec: 12.34 },
        { id: '2', phase: 'processing', progress_percent: 12.5 }
      ]
    });
    const view = activityRowView('en', two, null);
    expect(view.showRequestPills).toBe(true);
    expect(view.requestPills).toEqual(['1 GEN 5 tok', '2 PROCESSING PROMPT 12.50%']);
    expect(view.queueLabel).toBeNull();
    expect(view.tokensPerSec).toBe(12.34);
    expect(view.completionTokens).toBe(5);
    expect(view.progressPercent).toBe(13);
    expect(view.showProgress).toBe(true);

    const one = activityRowView('en', { ...two, active_requests: two.active_requests.slice(0, 1) }, null);
    expect(one.showRequestPills).toBe(false);
    expect(one.requestPills).toEqual([]);
    expect(one.queueLabel).toBe('Queue (4/5)');
  });

  it('labels custom providers by their configured name', () => {
    const settings = { custom_providers: [{ id: 'lab', name: 'Lab', url: 'http://x' }] };
    expect(activityRowView('en', model({ provider: 'lab' }), settings).providerLabel).toBe('Lab');
    expect(activityRowView('en', model({ provider: 'other' }), settings).providerLabel).toBe('other');
    expect(activityRowView('en', model({ provider: 'lmstudio' }), null).providerLabel).toBe('LM Studio');
  });

  it.each([
    [{ name: 'a', loaded: true }, 'a · loaded'],
    [{ name: 'a', loading: true, load_percent: 40 }, 'a · LOADING · 40%'],
    [
      { name: 'a', processing: true, phase: 'generating', completion_tokens: 9, tokens_per_sec: 3.25, queue_count: 1 },
      'a · Generating · 3.3 t/s · 9 tok · Queue (1/2)'
    ],
    [
      {
        name: 'a',
        processing: true,
        phase: 'processing',
        active_requests: [{ id: '1', phase: 'processing', progress_percent: 30, tokens_per_sec: 2 }]
      },
      'a · PROCESSING PROMPT · 2.0 t/s · 30%'
    ]
  ])('tooltip of %o', (fields, text) => {
    expect(activityTooltip('en', model(fields))).toBe(text);
  });
});
