// The page's signed-in session as its views see it. A view registers here how it forgets the
// account (onSessionEnd) and passes its calls to the core through withinSession, so that
// signing out, or a session that ended, empties every view at once, and an answer that
// comes back after its session ended never fills a view again.

// Advances at every end of a session: the calls of a view made before it are void.
let generation = 0;
let signedIn = false;
const resets = [];

// `reset` empties the view of everything it shows or keeps of the account; it runs when a
// signed-in session ends, before the page shows the sign-in screen.
export function onSessionEnd(reset) {
  resets.push(reset);
}

export function sessionBegan() {
  signedIn = true;
}

// Only a session that began has anything to forget: the sign-in screen shown at start
// leaves the views (and the calls they made meanwhile) alone.
export function sessionEnded() {
  if (!signedIn) return;
  signedIn = false;
  generation += 1;
  for (const reset of resets) {
    try {
      reset();
    } catch (error) {
      // One view that fails to empty must not keep the others showing the account.
      console.error(error);
    }
  }
}

// The generation a view's call began in; compare with sessionGeneration() after an await.
export function sessionGeneration() {
  return generation;
}

// Settles as `reply` does while the session it was asked in lasts. Once that session has
// ended it never settles, so nothing the caller would do with the answer happens: no list
// drawn, no status written. What the caller would have undone after the answer (a button
// it disabled) is its view's reset to undo.
export function withinSession(reply) {
  const began = generation;
  return new Promise((resolve, reject) => {
    Promise.resolve(reply).then(
      (value) => { if (generation === began) resolve(value); },
      (error) => { if (generation === began) reject(error); },
    );
  });
}
