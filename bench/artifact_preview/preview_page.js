// Injected by bench_artifact_preview into window "main" after the bridge. Signs in with the
// demo learner, makes a chat in workspace w1 and reports it; once the bench has written a
// turn that produced a 10 MiB file there, times window.__BENCH_RUNS__ previews of it from
// the call to the ArrayBuffer in the page, and reports the times.
(async () => {
  const { probe, sleep, $, signInWithPassword } = quarvelPageHelpers(60000);
  const core = window.__QUARVEL__;
  try {
    await signInWithPassword();
    const base = { accessId: $('access-id').value, workspaceId: 'w1' };
    const chat = await core.invoke('local_agent_create_chat', { ...base, title: 'bench' });
    await probe({ chat: chat.id });
    let file = null;
    for (const end = Date.now() + 60000; file === null; await sleep(100)) {
      if (Date.now() > end) throw new Error('timed out waiting for the produced file');
      const read = await core.invoke('local_agent_get_chat', { ...base, chatId: chat.id });
      for (const message of read.messages) {
        const tool = message.tools?.find((event) => event.status === 'completed' && event.name === 'present_file');
        if (tool) file = { source: 'output', turnId: message.turnId, operationId: tool.operationId };
      }
    }
    const times = [];
    let bytes = 0;
    for (let run = 0; run < window.__BENCH_RUNS__; run++) {
      const started = performance.now();
      const buffer = await core.invoke('local_agent_preview_file', { ...base, chatId: chat.id, file });
      times.push(performance.now() - started);
      bytes = buffer.byteLength;
    }
    await probe({ done: true, results: { times, bytes } });
  } catch (error) {
    await probe({ done: true, error: String(error) });
  }
})();
