/*
 * Holds the JavaScript API evaluated ahead of each workflow body, whose state lives in globals
 * shared by all steps. agent checks its prompt, its call count (at most four) and its options,
 * queues {prompt,label} in pending and parks the promise's resolver in settle. snapshot returns
 * the outcome with the log notes once the body has settled, otherwise takes every queued task, and
 * throws when none is queued. resume resolves the parked promises in order and throws unless it
 * gets an array of exactly their count. parallel turns a task that throws into null instead of
 * rejecting the whole batch.
 */
#include "local_agent/workflow/workflow_prelude.hpp"

namespace quarvel {
namespace {

// Cuts keep surrogate pairs whole: half a pair would turn into an escape that no
// JSON reader accepts, and the whole line would be lost.
constexpr std::string_view kPrelude = R"JS(
var pending = [];
var settle = [];
var outcome = null;
var total = 0;
var phaseName = "";
var notes = [];
var phase, log, agent, parallel, pipeline, snapshot, resume;
(() => {
  const tooManyTasks = "每个工作流最多委派四项有效任务";
  const cut = (text, limit) => {
    const head = text.slice(0, limit);
    const last = head.charCodeAt(head.length - 1);
    return last >= 0xd800 && last <= 0xdbff ? head.slice(0, -1) : head;
  };
  log = function log(message) {
    if (notes.length < 32) notes.push(cut(String(message), 240));
  };
  phase = function phase(title) {
    phaseName = cut(String(title), 100);
    log(phaseName);
  };
  agent = function agent(prompt, opts = {}) {
    if (typeof prompt !== "string" || prompt.trim() === "" || prompt.length > 8000) {
      throw new Error(tooManyTasks);
    }
    total += 1;
    if (total > 4) throw new Error(tooManyTasks);
    if (Object.keys(opts).some(key => key !== "label" && key !== "phase")) {
      throw new Error("子任务选项仅支持 label 和 phase");
    }
    const label = cut(String(opts.label || opts.phase || phaseName || prompt), 100);
    return new Promise(resolve => {
      pending.push({prompt, label});
      settle.push(resolve);
    });
  };
  parallel = function parallel(tasks) {
    return Promise.all(Array.from(tasks, task =>
      Promise.resolve().then(() => task()).then(value => value, () => null)));
  };
  pipeline = function pipeline(items, ...stages) {
    return parallel(Array.from(items, (item, index) => async () => {
      let current = item;
      for (const stage of stages) current = await stage(current, item, index);
      return current;
    }));
  };
  snapshot = function snapshot() {
    if (outcome != null) {
      const result = {...outcome, progress: notes};
      if (typeof result.error === "string") result.error = cut(result.error, 320);
      return JSON.stringify(result);
    }
    if (pending.length === 0) throw new Error("工作流等待了无法完成的操作");
    return JSON.stringify({tasks: pending.splice(0)});
  };
  resume = function resume(values) {
    const resolvers = settle.splice(0);
    if (!Array.isArray(values) || values.length !== resolvers.length) {
      throw new Error("子任务数量不匹配");
    }
    resolvers.forEach((resolve, i) => resolve(values[i]));
  };
})();
)JS";

}  // namespace

// The view refers to a constant with static storage, so it stays valid for the whole process.
std::string_view workflow_prelude() { return kPrelude; }

}  // namespace quarvel
