// The outside peer announces nothing: loading this stand-in fails, as the library expects of
// a publisher that is not there.
throw new Error('the outside peer announces no session');
