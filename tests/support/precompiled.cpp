// The one source of corvane_test_headers, whose precompiled header every suite includes.
