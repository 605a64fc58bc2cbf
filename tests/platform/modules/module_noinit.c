/* A shared library without the module entry point. */
int korvi_test_not_a_module(void);

int korvi_test_not_a_module(void)
{
	return 1;
}
