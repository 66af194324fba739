// Selections shrink to what is shown before any bulk action uses them.

// Removes from selected (a Set) every id not among items and returns the
// selected ids in item order.
export function selectedIDs(selected, items, key = (x) => x.id) {
  const shown = new Set(items.map(key));
  for (const id of [...selected]) if (!shown.has(id)) selected.delete(id);
  return items.map(key).filter((id) => selected.has(id));
}
