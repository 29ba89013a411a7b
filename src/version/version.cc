namespace tf::version {}
