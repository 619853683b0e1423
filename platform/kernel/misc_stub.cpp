// Temporary: operations not yet written. Each helper removes what it implements.
