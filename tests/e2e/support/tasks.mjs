// A task-mode tool call through the SDK client's task API
// (experimental.tasks.callToolStream): the created task, every status it
// polled, and the result or the error the stream ended with.
export async function runTask(client, name, args) {
  const seen = { created: null, statuses: [], result: null, error: null };
  for await (const m of client.experimental.tasks.callToolStream({ name, arguments: args }, undefined, { task: {} })) {
    if (m.type === 'taskCreated') seen.created = m.task;
    else if (m.type === 'taskStatus') seen.statuses.push(m.task.status);
    else if (m.type === 'result') seen.result = m.result;
    else if (m.type === 'error') seen.error = m.error;
  }
  return seen;
}
