namespace tf::sshd {}
