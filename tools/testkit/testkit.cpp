// Bundle writing helpers live here.
