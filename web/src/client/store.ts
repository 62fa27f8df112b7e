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

export function useStore<T>(store: Store<T>): T {
  return useSyncExternalStore(store.subscribe, store.get, store.get);
}
