import { useSyncExternalStore } from "react";

// A small observable value: pages read it with useStore and re-render when it changes.
export class Store<T> {
  private value: T;
  private readonly subs = new Set<() => void>();

  constructor(initial: T) {
    this.value = initial;
  }

  get = (): T => this.value;

  set(next: T): void {
    if (Object.is(next, this.value)) return;
    this.value = next;
    for (const fn of [...this.subs]) fn();
  }

  update(fn: (prev: T) => T): void {
    this.set(fn(this.value));
  }

  patch(part: Partial<T>): void {
    this.set({ ...this.value, ...part });
  }

  subscribe = (fn: () => void): (() => void) => {
    this.subs.add(fn);
    return () => {
      this.subs.delete(fn);
    };
  };
}

/**
 * The store's value, or the part of it that `select` picks; the component renders again when
 * that changes. A selector returns a part of the value (or a plain value computed from it),
 * not a new object on every call.
 */
export function useStore<T>(store: Store<T>): T;
export function useStore<T, S>(store: Store<T>, select: (value: T) => S): S;
export function useStore<T, S>(store: Store<T>, select?: (value: T) => S): T | S {
  const get = () => (select ? select(store.get()) : store.get());
  return useSyncExternalStore(store.subscribe, get, get);
}
