// Placeholder crate root; the crate exists only to pin a dependency.
