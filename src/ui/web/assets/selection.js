// Selections shrink to what is shown before any bulk action uses them.

// Removes from selected (a Set) every id not among items and returns the
// selected ids in item order. With known (all items, shown or not), only
// ids that a filter hides are removed: an id not known yet (a device just
// added whose list is still loading) stays selected.
export function selectedIDs(selected, items, key = (x) => x.id, known = null) {
  const shown = new Set(items.map(key));
  const knownIDs = known ? new Set(known.map(key)) : null;
  for (const id of [...selected]) {
    if (!shown.has(id) && (!knownIDs || knownIDs.has(id))) selected.delete(id);
  }
  return items.map(key).filter((id) => selected.has(id));
}
