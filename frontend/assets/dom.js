// Small helpers for building the page's views.

// The nodes that are there: a missing part of a view is null.
export const present = (...nodes) => nodes.filter((node) => node !== null && node !== undefined);

export function element(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes)) {
    if (key === 'class') node.className = value;
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value);
  }
  node.append(...present(...children));
  return node;
}
